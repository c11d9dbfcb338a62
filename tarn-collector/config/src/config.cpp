#include "tarn/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include <toml++/toml.h>

#include "tarn/loopback.hpp"
#include "tarn/object_key.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

namespace ip = boost::asio::ip;

// Reads the file's bytes after its metadata checks; at most one byte over the size bound is
// read, so a file that grew after the check is refused instead of read without bound.
Result<std::string> read_config_file(const std::string& path) {
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0)
    return unexpected(os_error("stat " + path, errno));
  if (!S_ISREG(meta.st_mode) || static_cast<uint64_t>(meta.st_size) > kMaxConfigFileBytes) {
    return fail("invalid configuration file");
  }
  if ((meta.st_mode & 077) != 0) {
    return fail("configuration contains credentials; set permissions to 0600");
  }

  // O_NONBLOCK: a file swapped for a FIFO after the check must not block the start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0)
    return unexpected(os_error("open " + path, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return unexpected(os_error("fstat " + path, errno));
  if (opened.st_dev != meta.st_dev || opened.st_ino != meta.st_ino || !S_ISREG(opened.st_mode) ||
      (opened.st_mode & 077) != 0) {
    return fail("invalid configuration file");
  }

  std::string bytes(kMaxConfigFileBytes + 1, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error("read " + path, errno));
    }
    if (n == 0)
      break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxConfigFileBytes)
    return fail("invalid configuration file");
  bytes.resize(filled);
  return bytes;
}

// --- Mapping the TOML document onto Config ---------------------------------------------------

Result<std::string> required_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return fail("missing key `" + std::string(key) + "`");
  const auto* value = node->as_string();
  if (value == nullptr)
    return fail("`" + std::string(key) + "` must be a string");
  return value->get();
}

Result<void> optional_string(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* value = node->as_string();
  if (value == nullptr)
    return fail("`" + std::string(key) + "` must be a string");
  out = value->get();
  return ok();
}

Result<void> optional_unsigned(const toml::table& table, std::string_view key, uint64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* value = node->as_integer();
  if (value == nullptr || value->get() < 0) {
    return fail("`" + std::string(key) + "` must be a non-negative integer");
  }
  out = static_cast<uint64_t>(value->get());
  return ok();
}

Result<void> optional_bool(const toml::table& table, std::string_view key, bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* value = node->as_boolean();
  if (value == nullptr)
    return fail("`" + std::string(key) + "` must be a boolean");
  out = value->get();
  return ok();
}

constexpr std::array<std::string_view, 9> kTopLevelKeys = {"drevon",
                                                           "collector_id",
                                                           "listen",
                                                           "host_interval_seconds",
                                                           "max_request_bytes",
                                                           "max_batch_points",
                                                           "max_batch_bytes",
                                                           "max_inflight_requests",
                                                           "collect_host"};

Result<Config> map_document(const toml::table& root) {
  for (const auto& [key, node] : root) {
    bool known = false;
    for (std::string_view name : kTopLevelKeys)
      known = known || key.str() == name;
    if (!known)
      return fail("unknown configuration key `" + std::string(key.str()) + "`");
  }

  Config config;
  const toml::node* drevon_node = root.get("drevon");
  if (drevon_node == nullptr)
    return fail("missing table `drevon`");
  const toml::table* drevon = drevon_node->as_table();
  if (drevon == nullptr)
    return fail("`drevon` must be a table");

  // Keys of [drevon] beyond these five are ignored.
  auto endpoint = required_string(*drevon, "endpoint");
  if (!endpoint)
    return unexpected(std::move(endpoint).error());
  config.drevon.endpoint = std::move(*endpoint);
  auto tenant = required_string(*drevon, "tenant");
  if (!tenant)
    return unexpected(std::move(tenant).error());
  config.drevon.tenant = std::move(*tenant);
  if (auto r = optional_string(*drevon, "bucket", config.drevon.bucket); !r) {
    return unexpected(std::move(r).error());
  }
  auto client_id = required_string(*drevon, "client_id");
  if (!client_id)
    return unexpected(std::move(client_id).error());
  config.drevon.client_id = std::move(*client_id);
  auto client_secret = required_string(*drevon, "client_secret");
  if (!client_secret)
    return unexpected(std::move(client_secret).error());
  config.drevon.client_secret = std::move(*client_secret);

  auto collector_id = required_string(root, "collector_id");
  if (!collector_id)
    return unexpected(std::move(collector_id).error());
  config.collector_id = std::move(*collector_id);

  if (const toml::node* listen = root.get("listen")) {
    const auto* text = listen->as_string();
    if (text == nullptr)
      return fail("`listen` must be a string");
    auto address = parse_socket_address(text->get());
    if (!address)
      return unexpected(std::move(address).error());
    config.listen = *address;
  }

  for (auto [key, field] : {std::pair{"host_interval_seconds", &config.host_interval_seconds},
                            std::pair{"max_request_bytes", &config.max_request_bytes},
                            std::pair{"max_batch_points", &config.max_batch_points},
                            std::pair{"max_batch_bytes", &config.max_batch_bytes},
                            std::pair{"max_inflight_requests", &config.max_inflight_requests}}) {
    if (auto r = optional_unsigned(root, key, *field); !r)
      return unexpected(std::move(r).error());
  }
  if (auto r = optional_bool(root, "collect_host", config.collect_host); !r) {
    return unexpected(std::move(r).error());
  }
  return config;
}

Result<void> validate(const Config& config) {
  if (auto valid = validate_collector_id(config.collector_id); !valid)
    return valid;
  if (!is_numeric_loopback(config.listen.address().to_string())) {
    return fail("OTLP listener must bind loopback; remote unauthenticated exposure is unsupported");
  }
  const auto in = [](uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; };
  if (!in(config.host_interval_seconds, 1, 3600))
    return fail("invalid host interval");
  if (!in(config.max_request_bytes, 1024, 16777216))
    return fail("invalid request byte limit");
  if (!in(config.max_batch_points, 1, 256) || !in(config.max_batch_bytes, 1024, 262144)) {
    return fail("invalid batch limits");
  }
  if (!in(config.max_inflight_requests, 1, 32))
    return fail("invalid request concurrency");
  return ok();
}

}  // namespace

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail("socket address needs a port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  uint16_t port = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid port");
  }
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return fail("invalid port");

  boost::system::error_code error;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // Only a plain numeric IPv6 address: no zone index, no embedded brackets.
    if (host.find_first_of("%[]") != std::string_view::npos)
      return fail("invalid IPv6 address");
    const ip::address_v6 v6 = ip::make_address_v6(host, error);
    if (error)
      return fail("invalid IPv6 address");
    return ip::tcp::endpoint(v6, port);
  }
  const ip::address_v4 v4 = ip::make_address_v4(host, error);
  if (error)
    return fail("listen must be an IP socket address");
  return ip::tcp::endpoint(v4, port);
}

std::string socket_address_text(const ip::tcp::endpoint& endpoint) {
  const ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6())
    return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

Result<SharedConfig> parse_config(std::string_view toml_text, std::string_view source_name) {
  toml::table root;
  try {
    root = toml::parse(toml_text, source_name);
  } catch (const toml::parse_error& error) {
    return fail("configuration is not valid TOML: " + std::string(error.description()));
  } catch (const std::exception& error) {
    return fail(std::string("configuration could not be parsed: ") + error.what());
  }
  auto config = map_document(root);
  if (!config)
    return unexpected(std::move(config).error());
  if (auto valid = validate(*config); !valid)
    return unexpected(std::move(valid).error());
  return std::make_shared<const Config>(std::move(*config));
}

Result<SharedConfig> load_config(std::string_view path) {
  const std::string path_text(path);
  auto bytes = read_config_file(path_text);
  if (!bytes)
    return unexpected(std::move(bytes).error());
  if (!is_valid_utf8(*bytes))
    return fail("configuration is not valid UTF-8");
  return parse_config(*bytes, path);
}

}  // namespace tarn
