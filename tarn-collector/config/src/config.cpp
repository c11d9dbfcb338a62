/*
 * Turns a TOML file into an immutable, shared Config, or into an error with two texts. load_config
 * reads the file under size, type and permission checks, tests it for UTF-8 and hands the text to
 * parse_config, which parses it, maps the keys onto a Config with map_document and checks the
 * values with validate. The first failure ends the run. Each failure made here has a fixed or
 * technical text outside and, as its cause, a line for a person, which config_error_detail digs
 * out. Socket addresses are parsed and printed by a pair of functions that also work alone.
 */
#include "tarn/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <toml++/toml.h>

#include "tarn/loopback.hpp"
#include "tarn/object_key.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

namespace ip = boost::asio::ip;

// A load failure: the short fixed `text` that decides the outcome, with the line for a person
// checking the file as its cause (see config_error_detail). The detail never holds a value of the
// file, which may be a credential.
Error config_error(std::string text, std::string detail) {
  // The nesting is what config_error_detail relies on: the detail must be the innermost cause.
  // Adding another cause below it would replace the line that is shown.
  return Error(std::move(text), Error(std::move(detail)));
}
// Returns the error as Unexpected, so the same call serves functions with different Result types.
Unexpected<Error> config_failure(std::string text, std::string detail) {
  return unexpected(config_error(std::move(text), std::move(detail)));
}

// "read", "read or write", "read, write or execute": what group or others may do with a file.
std::string open_permissions(mode_t mode) {
  std::vector<std::string_view> verbs;
  if ((mode & 044) != 0)
    verbs.push_back("read");
  if ((mode & 022) != 0)
    verbs.push_back("write");
  if ((mode & 011) != 0)
    verbs.push_back("execute");
  std::string text;
  for (size_t i = 0; i < verbs.size(); ++i) {
    // The last word is joined with " or " and the earlier ones with a comma: three words give
    // "read, write or execute".
    if (i > 0)
      text += i + 1 == verbs.size() ? " or " : ", ";
    text += verbs[i];
  }
  return text;
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits that st_mode also holds: 0100644 prints as "0644". What is
  // left has at most four octal digits, so it fits the buffer with its terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For C3 A9 only C3 counts, so
// the result is one character. The count alone is not enough: "a" followed by a stray 0x80 also
// has one start, and the validity check refuses it.
bool is_one_code_point(std::string_view text) {
  size_t starts = 0;
  for (char c : text)
    starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return starts == 1 && is_valid_utf8(text);
}

// A TOML parser message without the source text it quotes (a quoted fragment may be a piece of
// a credential); single characters, such as the one the parser saw instead of '=', are kept.
std::string without_quoted_source(std::string_view message) {
  std::string text;
  size_t at = 0;
  // Each pass copies the text before one quoted piece, then the piece or its replacement, and goes
  // on after the closing quote. For example, "saw 'abc', expected '='" becomes "saw '...',
  // expected '='".
  while (at < message.size()) {
    const size_t open = message.find('\'', at);
    const size_t close = open == std::string_view::npos ? open : message.find('\'', open + 1);
    if (close == std::string_view::npos) {
      text.append(message.substr(at));
      break;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    text.append(message.substr(at, open - at));
    text += is_one_code_point(quoted) ? "'" + std::string(quoted) + "'" : std::string("'...'");
    at = close + 1;
  }
  return text;
}

// Reads the file's bytes after its metadata checks; at most one byte over the size bound is
// read, so a file that grew after the check is refused instead of read without bound.
Result<std::string> read_config_file(const std::string& path) {
  const std::string file = "file " + path + ": ";
  // Builds both texts for a failed system call: the outer one names the call and path, the inner
  // one only the file and the system's message. The error number is a parameter so that callers
  // pass errno at once, before another call can change it.
  const auto os_failure = [&](const std::string& call, int error_number) {
    return unexpected(Error(os_error(call + " " + path, error_number).text(),
                            Error(file + std::generic_category().message(error_number))));
  };
  struct stat meta {};
  // stat follows symbolic links, so the checks apply to the target. Looking before opening also
  // keeps a FIFO or device that is already at the path from being opened at all.
  if (::stat(path.c_str(), &meta) != 0)
    return os_failure("stat", errno);
  if (!S_ISREG(meta.st_mode))
    return config_failure("invalid configuration file", file + "not a regular file");
  if (static_cast<uint64_t>(meta.st_size) > kMaxConfigFileBytes) {
    return config_failure("invalid configuration file", file + std::to_string(meta.st_size) +
                                                            " bytes, more than " +
                                                            std::to_string(kMaxConfigFileBytes));
  }
  // Any right for group or others is refused, even execute alone, because the file holds the
  // client secret. Mode 0640 leaves 040 after the mask and fails; 0600 and 0400 pass.
  if ((meta.st_mode & 077) != 0) {
    return config_failure("configuration contains credentials; set permissions to 0600",
                          "file mode " + octal_mode(meta.st_mode) + ": group or others may " +
                              open_permissions(meta.st_mode) + " it");
  }

  // O_NONBLOCK: a file swapped for a FIFO after the check must not block the start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0)
    return os_failure("open", errno);
  // The path could name another file by now, so the checks are repeated on the descriptor that
  // will be read. Device and inode together identify the file; type and permissions are tested
  // again because they can change on the same inode.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return os_failure("fstat", errno);
  if (opened.st_dev != meta.st_dev || opened.st_ino != meta.st_ino || !S_ISREG(opened.st_mode) ||
      (opened.st_mode & 077) != 0) {
    return config_failure("invalid configuration file", file + "changed while it was opened");
  }

  // The extra byte tells a full file from one that is too large: 65536 bytes leave one byte
  // unfilled and pass, while 65537 fill the buffer and are refused below.
  std::string bytes(kMaxConfigFileBytes + 1, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    // read may return fewer bytes than asked for, so the loop goes on until end of file or a full
    // buffer. A call interrupted by a signal is simply repeated.
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_failure("read", errno);
    }
    if (n == 0)
      break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxConfigFileBytes) {
    return config_failure("invalid configuration file",
                          file + "more than " + std::to_string(kMaxConfigFileBytes) + " bytes");
  }
  bytes.resize(filled);
  return bytes;
}

// --- Mapping the TOML document onto Config ---------------------------------------------------

// `prefix` names the table in the detail line: "" at the top level, "drevon." inside [drevon].
Unexpected<Error> wrong_type(std::string_view prefix, std::string_view key,
                             std::string_view expected) {
  return config_failure(
      "`" + std::string(key) + "` must be " + std::string(expected),
      std::string(prefix) + std::string(key) + ": must be " + std::string(expected));
}

// Tells a missing key from one of the wrong type, so that the person gets the right hint. An empty
// string counts as present here; rules on content belong to validate.
Result<std::string> required_string(const toml::table& table, std::string_view prefix,
                                    std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return config_failure("missing key `" + std::string(key) + "`",
                          std::string(prefix) + std::string(key) + ": required, missing");
  }
  const auto* value = node->as_string();
  if (value == nullptr)
    return wrong_type(prefix, key, "a string");
  return value->get();
}

// An absent key leaves `out` as it was, so the default set in Config stays in force. The other
// optional readers follow the same rule.
Result<void> optional_string(const toml::table& table, std::string_view prefix,
                             std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* value = node->as_string();
  if (value == nullptr)
    return wrong_type(prefix, key, "a string");
  out = value->get();
  return ok();
}

Result<void> optional_unsigned(const toml::table& table, std::string_view key, uint64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* value = node->as_integer();
  // TOML integers are signed, so a negative number must be refused before the cast: -1 would
  // become 18446744073709551615. Upper and lower limits are left to validate, which knows the
  // range of each key.
  if (value == nullptr || value->get() < 0)
    return wrong_type("", key, "a non-negative integer");
  out = static_cast<uint64_t>(value->get());
  return ok();
}

// A listener's socket address; `example_port` is the port the detail line shows.
Result<void> optional_address(const toml::table& table, std::string_view key, int example_port,
                              boost::asio::ip::tcp::endpoint& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* text = node->as_string();
  if (text == nullptr)
    return wrong_type("", key, "a string");
  // The address is parsed here and tested for loopback later in validate. A syntax error keeps the
  // parser's text outside and gets a detail line with examples, without the text from the file.
  auto address = parse_socket_address(text->get());
  if (!address) {
    const std::string port = std::to_string(example_port);
    return config_failure(address.error().text(),
                          std::string(key) + ": must be an IP address and a port, such as " +
                              "127.0.0.1:" + port + " or [::1]:" + port + " (no host names)");
  }
  out = *address;
  return ok();
}

Result<void> optional_bool(const toml::table& table, std::string_view key, bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr)
    return ok();
  const auto* value = node->as_boolean();
  if (value == nullptr)
    return wrong_type("", key, "a boolean");
  out = value->get();
  return ok();
}

// The names that map_document accepts at the top level. A new key must be added here as well as
// read there, or files that use it are refused as unknown. The array size must grow with it; a
// size that is too large would leave an empty name, which matches a quoted empty key.
constexpr std::array<std::string_view, 17> kTopLevelKeys = {"drevon",
                                                            "collector_id",
                                                            "listen",
                                                            "host_interval_seconds",
                                                            "max_request_bytes",
                                                            "max_batch_points",
                                                            "max_batch_bytes",
                                                            "max_inflight_requests",
                                                            "collect_host",
                                                            "span_log_writes",
                                                            "put_concurrency",
                                                            "accept_encodings",
                                                            "accept_json",
                                                            "max_export_records",
                                                            "grpc_listen",
                                                            "spool_dir",
                                                            "spool_max_bytes"};

// `accept_encodings`: an array naming "gzip", "zstd" or both, each at most once.
Result<void> accepted_encodings(const toml::table& root, AcceptedEncodings& out) {
  const toml::node* node = root.get("accept_encodings");
  if (node == nullptr)
    return ok();
  const toml::array* list = node->as_array();
  if (list == nullptr)
    return wrong_type("", "accept_encodings", "an array of strings");
  for (const toml::node& entry : *list) {
    const auto* word = entry.as_string();
    if (word == nullptr)
      return wrong_type("", "accept_encodings", "an array of strings");
    // Points at the flag that the word stands for, or at nothing for an unknown word. The flag
    // also records that the word was seen, so a second "gzip" finds it already true and is
    // refused. An empty array is valid and leaves both flags false.
    bool* accepted = word->get() == "gzip"   ? &out.gzip
                     : word->get() == "zstd" ? &out.zstd
                                             : nullptr;
    if (accepted == nullptr) {
      return config_failure("invalid accepted content encoding",
                            "accept_encodings: each entry must be \"gzip\" or \"zstd\"");
    }
    if (*accepted) {
      return config_failure("invalid accepted content encoding",
                            "accept_encodings: \"" + word->get() + "\" is listed twice");
    }
    *accepted = true;
  }
  return ok();
}

// Checks the key names and types and copies the values; ranges and path rules are left to
// validate. Unknown keys come first, so a misspelled required key is reported under the name that
// was typed and not as missing.
Result<Config> map_document(const toml::table& root) {
  for (const auto& [key, node] : root) {
    bool known = false;
    for (std::string_view name : kTopLevelKeys)
      known = known || key.str() == name;
    if (!known) {
      // The detail shows the key as written in the file. Values are never shown, but key names
      // are.
      return config_failure("unknown configuration key `" + std::string(key.str()) + "`",
                            std::string(key.str()) + ": not a configuration key");
    }
  }

  // Starts from the defaults in Config; the optional readers below overwrite only what the file
  // sets.
  Config config;
  const toml::node* drevon_node = root.get("drevon");
  if (drevon_node == nullptr)
    return config_failure("missing table `drevon`", "[drevon]: required table, missing");
  const toml::table* drevon = drevon_node->as_table();
  if (drevon == nullptr)
    return config_failure("`drevon` must be a table", "[drevon]: must be a table");

  // Keys of [drevon] beyond these five are ignored.
  auto endpoint = required_string(*drevon, "drevon.", "endpoint");
  if (!endpoint)
    return unexpected(std::move(endpoint).error());
  config.drevon.endpoint = std::move(*endpoint);
  auto tenant = required_string(*drevon, "drevon.", "tenant");
  if (!tenant)
    return unexpected(std::move(tenant).error());
  config.drevon.tenant = std::move(*tenant);
  if (auto r = optional_string(*drevon, "drevon.", "bucket", config.drevon.bucket); !r) {
    return unexpected(std::move(r).error());
  }
  auto client_id = required_string(*drevon, "drevon.", "client_id");
  if (!client_id)
    return unexpected(std::move(client_id).error());
  config.drevon.client_id = std::move(*client_id);
  auto client_secret = required_string(*drevon, "drevon.", "client_secret");
  if (!client_secret)
    return unexpected(std::move(client_secret).error());
  config.drevon.client_secret = std::move(*client_secret);

  auto collector_id = required_string(root, "", "collector_id");
  if (!collector_id)
    return unexpected(std::move(collector_id).error());
  config.collector_id = std::move(*collector_id);

  if (auto r = optional_address(root, "listen", 4318, config.listen); !r)
    return unexpected(std::move(r).error());
  // optional_address succeeds both for an absent key and for a valid one, so its result cannot
  // tell them apart. The address goes into a local variable first, and config.grpc_listen is set
  // only if the key exists; otherwise it stays empty and no gRPC listener is configured.
  boost::asio::ip::tcp::endpoint grpc_listen;
  if (auto r = optional_address(root, "grpc_listen", 4317, grpc_listen); !r)
    return unexpected(std::move(r).error());
  if (root.get("grpc_listen") != nullptr)
    config.grpc_listen = grpc_listen;

  // Pairs each key with a pointer to its field. The literals have different lengths, but std::pair
  // deduces const char* for each, so the list has one element type. The pairs are copied in the
  // loop, yet the pointers still write into config.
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
  if (const toml::node* writes = root.get("span_log_writes")) {
    const auto* text = writes->as_string();
    if (text == nullptr)
      return wrong_type("", "span_log_writes", "a string");
    if (text->get() == "put") {
      config.span_log_writes = SpanLogWrites::put;
    } else if (text->get() == "bulk") {
      config.span_log_writes = SpanLogWrites::bulk;
    } else {
      return config_failure("invalid span and log write mode",
                            "span_log_writes: must be \"put\" or \"bulk\"");
    }
  }
  if (auto r = optional_unsigned(root, "put_concurrency", config.put_concurrency); !r)
    return unexpected(std::move(r).error());
  if (auto r = accepted_encodings(root, config.accept_encodings); !r)
    return unexpected(std::move(r).error());
  if (auto r = optional_bool(root, "accept_json", config.accept_json); !r)
    return unexpected(std::move(r).error());
  // Absent and zero must stay apart: without the key the optional remains empty, while
  // max_export_records = 0 is stored and then refused by validate, whose lowest value is 1.
  if (root.contains("max_export_records")) {
    uint64_t records = 0;
    if (auto r = optional_unsigned(root, "max_export_records", records); !r)
      return unexpected(std::move(r).error());
    config.max_export_records = records;
  }
  if (const toml::node* spool_dir = root.get("spool_dir")) {
    const auto* text = spool_dir->as_string();
    if (text == nullptr)
      return wrong_type("", "spool_dir", "a string");
    // Only the type is checked here; validate decides whether the path is acceptable.
    config.spool_dir = text->get();
  }
  if (auto r = optional_unsigned(root, "spool_max_bytes", config.spool_max_bytes); !r)
    return unexpected(std::move(r).error());
  return config;
}

// Checks values that have the right type but may break a rule. It changes nothing and stops at the
// first failure, in the order identifier, listeners, number ranges, spool path. Defaults go
// through the same checks as values from the file.
Result<void> validate(const Config& config) {
  if (auto valid = validate_collector_id(config.collector_id); !valid) {
    return config_failure(valid.error().text(),
                          "collector_id: must be 1 to 128 bytes, each an ASCII letter, an ASCII "
                          "digit, _ or -");
  }
  if (!is_numeric_loopback(config.listen.address().to_string())) {
    return config_failure(
        "OTLP listener must bind loopback; remote unauthenticated exposure is unsupported",
        "listen: must be a loopback address, 127.x.y.z or [::1]");
  }
  if (config.grpc_listen && !is_numeric_loopback(config.grpc_listen->address().to_string())) {
    return config_failure(
        "OTLP listener must bind loopback; remote unauthenticated exposure is unsupported",
        "grpc_listen: must be a loopback address, 127.x.y.z or [::1]");
  }
  // One row of the limit table. Both ends are allowed values, and `key` is used only in the detail
  // line.
  struct Range {
    std::string_view key;
    uint64_t value;
    uint64_t lowest;
    uint64_t highest;
    std::string_view text;  // the failure's fixed text
  };
  // The spool limits are 16 MiB (16777216 bytes) and 1 TiB (1099511627776 bytes), and they apply
  // even when no spool directory is set. Both batch limits share one outer text; the key in the
  // detail line tells them apart.
  const Range ranges[] = {
      {"host_interval_seconds", config.host_interval_seconds, 1, 3600, "invalid host interval"},
      {"max_request_bytes", config.max_request_bytes, 1024, 16777216, "invalid request byte limit"},
      {"max_batch_points", config.max_batch_points, 1, 256, "invalid batch limits"},
      {"max_batch_bytes", config.max_batch_bytes, 1024, 262144, "invalid batch limits"},
      {"max_inflight_requests", config.max_inflight_requests, 1, 32, "invalid request concurrency"},
      {"put_concurrency", config.put_concurrency, 1, 16, "invalid put concurrency"},
      {"spool_max_bytes", config.spool_max_bytes, 16ull << 20, 1ull << 40,
       "invalid spool byte limit"},
  };
  // Copied into a vector so that the row for the optional limit can be added only when it is set;
  // an absent limit has no value to check.
  std::vector<Range> checked(std::begin(ranges), std::end(ranges));
  if (config.max_export_records) {
    checked.push_back({"max_export_records", *config.max_export_records, 1, kMaxExportRecords,
                       "invalid export record limit"});
  }
  for (const Range& range : checked) {
    // With max_batch_points = 0 the detail reads "max_batch_points: must be from 1 to 256"; 1 and
    // 256 themselves pass.
    if (range.value < range.lowest || range.value > range.highest) {
      return config_failure(std::string(range.text), std::string(range.key) + ": must be from " +
                                                         std::to_string(range.lowest) + " to " +
                                                         std::to_string(range.highest));
    }
  }
  if (config.spool_dir) {
    // An absolute, plain path: no relative part that would depend on the working directory,
    // no "." or ".." component, no control character (it is printed in check lines).
    const std::string& dir = *config.spool_dir;
    // The empty test must come before front(), which is undefined on an empty string.
    bool plain = !dir.empty() && dir.front() == '/' && dir.size() <= 4096 && is_valid_utf8(dir);
    // The cast matters for non-ASCII names: as a signed char, a UTF-8 byte such as 0xC3 would be
    // negative and count as a control character.
    for (char c : dir)
      plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    // `at` stands on the slash before the component under test. In "/a/../b" the first pass takes
    // "a" from 1 to 2, and the second starts at 2, takes ".." and stops. std::min turns the npos
    // of the last search into the end of the text. Empty components, as in "/a/" or "//", pass.
    for (size_t at = 0; plain && at < dir.size();) {
      const size_t end = std::min(dir.find('/', at + 1), dir.size());
      const std::string_view part = std::string_view(dir).substr(at + 1, end - at - 1);
      plain = part != "." && part != "..";
      at = end;
    }
    if (!plain) {
      return config_failure("invalid spool directory",
                            "spool_dir: must be an absolute path without . or .. components");
    }
  }
  return ok();
}

}  // namespace

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:4318"
  // splits into "[::1]" and "4318". An IPv6 address without brackets ends up in the IPv4 parser
  // and is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail("socket address needs a port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  uint16_t port = 0;
  // Digits only, so signs and spaces are refused, and at most five of them. Port 0 and leading
  // zeros pass: "00080" gives 80.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid port");
  }
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Five digits can still be too large for 16 bits; for 70000 from_chars reports out of range and
  // the address is refused.
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return fail("invalid port");

  boost::system::error_code error;
  // The size test comes first because front() and back() need a non-empty host, and ":4318" has an
  // empty one.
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
  // Whatever is not in brackets must be a numeric IPv4 address. The parser does no name lookup, so
  // "localhost:4318" fails here.
  const ip::address_v4 v4 = ip::make_address_v4(host, error);
  if (error)
    return fail("listen must be an IP socket address");
  return ip::tcp::endpoint(v4, port);
}

// The reverse of parse_socket_address for the addresses it returns. IPv6 needs the brackets so
// that its own colons are not taken for the one before the port.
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
    const toml::source_position at = error.source().begin;
    return config_failure("configuration is not valid TOML: " + std::string(error.description()),
                          "TOML syntax, line " + std::to_string(at.line) + ", column " +
                              std::to_string(at.column) + ": " +
                              without_quoted_source(error.description()));
  } catch (const std::exception& error) {
    // The message of an unexpected exception may quote the source, so it stays in the outer text
    // and the detail line is fixed.
    return config_failure(std::string("configuration could not be parsed: ") + error.what(),
                          "the file could not be parsed");
  }
  auto config = map_document(root);
  if (!config)
    return unexpected(std::move(config).error());
  if (auto valid = validate(*config); !valid)
    return unexpected(std::move(valid).error());
  // The config becomes const when it moves into the shared pointer, so its holders can read it
  // from several threads without a lock.
  return std::make_shared<const Config>(std::move(*config));
}

// Follows the causes down to the last one, where config_error and the system call failures put the
// line for a person. An error without a cause gives its own text, as when the socket address
// parser is used directly.
std::string config_error_detail(const Error& error) {
  const Error* innermost = &error;
  while (innermost->cause() != nullptr)
    innermost = innermost->cause();
  return innermost->text();
}

Result<SharedConfig> load_config(std::string_view path) {
  const std::string path_text(path);
  auto bytes = read_config_file(path_text);
  if (!bytes)
    return unexpected(std::move(bytes).error());
  // Tested before parsing so that bad bytes get their own plain message and not a syntax error at
  // some position.
  if (!is_valid_utf8(*bytes)) {
    return config_failure("configuration is not valid UTF-8",
                          "file " + path_text + ": not UTF-8 text");
  }
  return parse_config(*bytes, path);
}

}  // namespace tarn
