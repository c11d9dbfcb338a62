/*
 * Turns one TOML file into an immutable Config, or into an Error that says why it could not. The
 * bytes pass the file checks, a UTF-8 check and the TOML parser; the resulting document is then
 * copied into a Config and held against the rules, and the first failure at any stage ends the
 * load. Reading, validation and lookup by name share one constant table of keys, whose member
 * pointers select both the destination of a value and, by its type, the reader that converts it.
 * Failures carry their detail line as the cause, which is dug out again when a person checks the
 * file. The functions keep no mutable state between calls.
 */
#include "tarn/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "tarn/config_keys.hpp"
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
  // The detail must stay the nested error: config_error_detail walks down to the innermost cause
  // and returns its text, so swapping the two would print the outer text instead.
  return Error(std::move(text), Error(std::move(detail)));
}
Unexpected<Error> config_failure(std::string text, std::string detail) {
  return unexpected(config_error(std::move(text), std::move(detail)));
}

// "read", "read or write", "read, write or execute": what group or others may do with a file.
std::string open_permissions(mode_t mode) {
  // Each mask tests group and others together, so 0640 and 0604 both give "read". The owner's bits
  // are ignored.
  std::vector<std::string_view> verbs;
  if ((mode & 044) != 0)
    verbs.push_back("read");
  if ((mode & 022) != 0)
    verbs.push_back("write");
  if ((mode & 011) != 0)
    verbs.push_back("execute");
  std::string text;
  // The separator depends on what follows: " or " before the last verb, ", " before an earlier
  // one. Mode 0666 gives "read or write"; mode 0677 puts ", " at i = 1 and " or " at i = 2, giving
  // "read, write or execute". With no group or other bits the result is empty, but the caller asks
  // only when at least one is set.
  for (size_t i = 0; i < verbs.size(); ++i) {
    if (i > 0)
      text += i + 1 == verbs.size() ? " or " : ", ";
    text += verbs[i];
  }
  return text;
}

std::string octal_mode(mode_t mode) {
  // The mask drops the file type bits of st_mode, so a regular file's 0100644 prints as "0644". At
  // most four octal digits and the terminator remain, which fit the buffer.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool is_one_code_point(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The two bytes C3 A9 hold
  // one start and pass; "ab" holds two and the empty string none, so both are refused.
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
  // Each round copies the text before a quoted fragment, then the fragment or its placeholder, and
  // resumes after the closing quote. For example, "expected '=', saw 'abc'" becomes "expected '=',
  // saw '...'".
  while (at < message.size()) {
    const size_t open = message.find('\'', at);
    // When no opening quote is found, `close` takes over its npos, so the single test below ends
    // the loop for a missing opening quote as well as a missing closing one.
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
  // The error number arrives as an argument, so the strings built in here cannot disturb errno
  // before it is used.
  const auto os_failure = [&](const std::string& call, int error_number) {
    return unexpected(Error(os_error(call + " " + path, error_number).text(),
                            Error(file + std::generic_category().message(error_number))));
  };
  struct stat meta {};
  // stat follows symbolic links, so a link to a regular file is accepted and the size and mode
  // judged are those of its target.
  if (::stat(path.c_str(), &meta) != 0)
    return os_failure("stat", errno);
  if (!S_ISREG(meta.st_mode))
    return config_failure("invalid configuration file", file + "not a regular file");
  // A file of exactly kMaxConfigFileBytes passes. The size is only a first check, because the file
  // can still grow before it is read.
  if (static_cast<uint64_t>(meta.st_size) > kMaxConfigFileBytes) {
    return config_failure("invalid configuration file", file + std::to_string(meta.st_size) +
                                                            " bytes, more than " +
                                                            std::to_string(kMaxConfigFileBytes));
  }
  // A single bit for group or others is enough to refuse: 0640 & 077 leaves 040. The owner's bits
  // play no part, so 0600 and 0400 both pass.
  if ((meta.st_mode & 077) != 0) {
    return config_failure("configuration contains credentials; set permissions to 0600",
                          "file mode " + octal_mode(meta.st_mode) + ": group or others may " +
                              open_permissions(meta.st_mode) + " it");
  }

  // O_NONBLOCK: a file swapped for a FIFO after the check must not block the start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0)
    return os_failure("open", errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return os_failure("fstat", errno);
  // Device and inode together identify a file, so equality shows that the descriptor refers to the
  // file that was checked by path. The type and mode are tested again because a chmod may have
  // come between the two calls; the size is left to the bounded read below.
  if (opened.st_dev != meta.st_dev || opened.st_ino != meta.st_ino || !S_ISREG(opened.st_mode) ||
      (opened.st_mode & 077) != 0) {
    return config_failure("invalid configuration file", file + "changed while it was opened");
  }

  // The extra byte tells a file of exactly the limit from a longer one: 65536 bytes leave the
  // buffer one short of full, while a longer file fills all 65537.
  std::string bytes(kMaxConfigFileBytes + 1, '\0');
  size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until end of file or a full
  // buffer. A call interrupted by a signal is simply repeated.
  while (filled < bytes.size()) {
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
  // Cuts off the zero bytes the buffer was filled with, which would otherwise reach the parser as
  // text. An empty file gives an empty string and fails later for want of the `drevon` table.
  bytes.resize(filled);
  return bytes;
}

// --- The keys ---------------------------------------------------------------------------------

constexpr std::string_view kLoopbackRefused =
    "OTLP listener must bind loopback; remote unauthenticated exposure is unsupported";

// Row order decides which of several bad keys is reported, and the designators must follow the
// member order of ConfigKey. A range row needs `highest`, since its default of 0 would refuse any
// larger value. Defaults are validated too, so a member's initial value must lie within its row's
// range. The fuzz target repeats several of these ranges, and widening one here without changing
// it there makes a loaded configuration fail its checks. A key of a new type also needs an
// alternative in ConfigField and a read_value specialization.
constexpr ConfigKey kConfigKeys[] = {
    {.name = "drevon.endpoint",
     .field = &ClientConfig::endpoint,
     .required = true,
     .rule = KeyRule::non_empty},
    {.name = "drevon.tenant",
     .field = &ClientConfig::tenant,
     .required = true,
     .rule = KeyRule::non_empty},
    {.name = "drevon.bucket", .field = &ClientConfig::bucket, .rule = KeyRule::non_empty},
    {.name = "drevon.client_id",
     .field = &ClientConfig::client_id,
     .required = true,
     .rule = KeyRule::non_empty},
    {.name = "drevon.client_secret",
     .field = &ClientConfig::client_secret,
     .required = true,
     .rule = KeyRule::non_empty},
    {.name = "collector_id",
     .field = &Config::collector_id,
     .required = true,
     .rule = KeyRule::collector_identity,
     .refused = "invalid collector identity"},
    {.name = "listen",
     .field = &Config::listen,
     .rule = KeyRule::loopback,
     .refused = kLoopbackRefused,
     .example_port = 4318},
    {.name = "grpc_listen",
     .field = &Config::grpc_listen,
     .rule = KeyRule::loopback,
     .refused = kLoopbackRefused,
     .example_port = 4317},
    {.name = "prometheus_listen",
     .field = &Config::prometheus_listen,
     .rule = KeyRule::loopback,
     .refused = "scrape listener must bind loopback; remote unauthenticated exposure is "
                "unsupported",
     .example_port = 9464},
    {.name = "host_interval_seconds",
     .field = &Config::host_interval_seconds,
     .rule = KeyRule::range,
     .refused = "invalid host interval",
     .lowest = 1,
     .highest = 3600},
    {.name = "max_request_bytes",
     .field = &Config::max_request_bytes,
     .rule = KeyRule::range,
     .refused = "invalid request byte limit",
     .lowest = 1024,
     .highest = 16777216},
    {.name = "max_batch_points",
     .field = &Config::max_batch_points,
     .rule = KeyRule::range,
     .refused = "invalid batch limits",
     .lowest = 1,
     .highest = 256},
    {.name = "max_batch_bytes",
     .field = &Config::max_batch_bytes,
     .rule = KeyRule::range,
     .refused = "invalid batch limits",
     .lowest = 1024,
     .highest = 262144},
    {.name = "max_inflight_requests",
     .field = &Config::max_inflight_requests,
     .rule = KeyRule::range,
     .refused = "invalid request concurrency",
     .lowest = 1,
     .highest = 32},
    {.name = "collect_host", .field = &Config::collect_host},
    {.name = "span_log_writes",
     .field = &Config::span_log_writes,
     .refused = "invalid span and log write mode"},
    {.name = "put_concurrency",
     .field = &Config::put_concurrency,
     .rule = KeyRule::range,
     .refused = "invalid put concurrency",
     .lowest = 1,
     .highest = 16},
    {.name = "accept_encodings",
     .field = &Config::accept_encodings,
     .refused = "invalid accepted content encoding"},
    {.name = "accept_json", .field = &Config::accept_json},
    {.name = "max_export_records",
     .field = &Config::max_export_records,
     .rule = KeyRule::range,
     .refused = "invalid export record limit",
     .lowest = 1,
     .highest = kMaxExportRecords},
    {.name = "spool_dir",
     .field = &Config::spool_dir,
     .rule = KeyRule::absolute_path,
     .refused = "invalid spool directory"},
    {.name = "spool_max_bytes",
     .field = &Config::spool_max_bytes,
     .rule = KeyRule::range,
     .refused = "invalid spool byte limit",
     .lowest = 16ull << 20,
     .highest = 1ull << 40},
};

// The dot belongs to the prefix, so stripping it turns "drevon.tenant" straight into "tenant", the
// name used inside the table.
constexpr std::string_view kDrevonPrefix = "drevon.";

// The words of the two keys that take words, and what each stands for.
constexpr std::pair<std::string_view, SpanLogWrites> kSpanLogWriteWords[] = {
    {"put", SpanLogWrites::put}, {"bulk", SpanLogWrites::bulk}};
// The member pointer names the flag a word switches on. A further encoding needs a flag and a row
// here; reading and the refusal's list of words follow from the row.
constexpr std::pair<std::string_view, bool AcceptedEncodings::*> kEncodingWords[] = {
    {"gzip", &AcceptedEncodings::gzip}, {"zstd", &AcceptedEncodings::zstd}};

// "\"put\" or \"bulk\"".
template <class Words>
std::string alternatives(const Words& words) {
  std::string text;
  // The empty text marks the first word, which gets only its opening quote: first "put" in quotes,
  // then " or " and "bulk" in quotes.
  for (const auto& [word, meaning] : words)
    text += (text.empty() ? "\"" : " or \"") + std::string(word) + "\"";
  return text;
}

// Decides both the table a key is looked up in and whether its name may stand at the top level of
// the file.
bool in_drevon_table(const ConfigKey& key) {
  return key.name.starts_with(kDrevonPrefix);
}

// The key's name within its table.
std::string_view bare_name(const ConfigKey& key) {
  return in_drevon_table(key) ? key.name.substr(kDrevonPrefix.size()) : key.name;
}

// An absolute, plain path: no relative part that would depend on the working directory, no "."
// or ".." component, no control character (it is printed in check lines).
bool is_plain_absolute_path(std::string_view dir) {
  bool plain = !dir.empty() && dir.front() == '/' && dir.size() <= 4096 && is_valid_utf8(dir);
  for (char c : dir)
    plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  // `at` sits on a slash and `end` on the next one, or on the end of the string. For "/var/../x"
  // the parts are "var", then "..", which clears `plain` and stops the loop. Empty parts are let
  // through, so "/", "/a/" and "/a//b" pass.
  for (size_t at = 0; plain && at < dir.size();) {
    const size_t end = std::min(dir.find('/', at + 1), dir.size());
    const std::string_view part = dir.substr(at + 1, end - at - 1);
    plain = part != "." && part != "..";
    at = end;
  }
  return plain;
}

// The type of the member a field points at, and the struct that holds it.
template <class Member>
struct MemberOf;
// Splits a member pointer type: `uint64_t Config::*` gives uint64_t, and an optional member gives
// the whole std::optional.
template <class Owner, class T>
struct MemberOf<T Owner::*> {
  using type = T;
};
template <class T>
struct WithoutOptional {
  using type = T;
};
// Lets an optional member share the reader of its plain type: std::optional<uint64_t> is read as
// uint64_t.
template <class T>
struct WithoutOptional<std::optional<T>> {
  using type = T;
};
// The owner() overloads are chosen by the class in the pointer's type alone, which is why the
// second parameter has no name. They let one generic lambda reach members of Config and of the
// nested ClientConfig alike.
template <class T>
ClientConfig& owner(Config& config, T ClientConfig::*) {
  return config.drevon;
}
template <class T>
Config& owner(Config& config, T Config::*) {
  return config;
}
// The const pair serves value_of, which only looks; read_key writes through the pair above.
template <class T>
const ClientConfig& owner(const Config& config, T ClientConfig::*) {
  return config.drevon;
}
template <class T>
const Config& owner(const Config& config, T Config::*) {
  return config;
}

// The key's value in `config` when it is a T: nothing when the member holds another type, or is
// an optional without a value.
template <class T>
const T* value_of(const Config& config, const ConfigKey& key) {
  // The visitor is compiled for every alternative of ConfigField, so the choice below has to be
  // `if constexpr`: returning the address of a bool as a `const std::string*` would not compile.
  // The pointer returned refers into `config` and is valid only while that object lives unchanged.
  return std::visit(
      [&](auto member) -> const T* {
        using Stored = typename MemberOf<decltype(member)>::type;
        const Stored& stored = owner(config, member).*member;
        if constexpr (std::is_same_v<Stored, T>) {
          return &stored;
        } else if constexpr (std::is_same_v<Stored, std::optional<T>>) {
          return stored ? &*stored : nullptr;
        } else {
          return nullptr;
        }
      },
      key.field);
}

// --- Reading the TOML document into Config ---------------------------------------------------

Unexpected<Error> wrong_type(const ConfigKey& key, std::string_view expected) {
  // The text names the key as written inside its table, the detail by its full name: "`tenant`
  // must be a string" against "drevon.tenant: must be a string".
  return config_failure("`" + std::string(bare_name(key)) + "` must be " + std::string(expected),
                        std::string(key.name) + ": must be " + std::string(expected));
}

// A present key's value as the type its member holds.
template <class T>
Result<T> read_value(const toml::node& node, const ConfigKey& key);

// Values are not converted, so a bare number is refused where a string is due. This specialization
// has to precede the ones below that call it.
template <>
Result<std::string> read_value(const toml::node& node, const ConfigKey& key) {
  const auto* value = node.as_string();
  if (value == nullptr)
    return wrong_type(key, "a string");
  return value->get();
}

template <>
Result<bool> read_value(const toml::node& node, const ConfigKey& key) {
  const auto* value = node.as_boolean();
  if (value == nullptr)
    return wrong_type(key, "a boolean");
  return value->get();
}

template <>
Result<uint64_t> read_value(const toml::node& node, const ConfigKey& key) {
  const auto* value = node.as_integer();
  // TOML integers are signed, so a negative value must be stopped before the cast, which would
  // turn -1 into 18446744073709551615. A float such as 30.0 is not an integer node and is refused
  // as well.
  if (value == nullptr || value->get() < 0)
    return wrong_type(key, "a non-negative integer");
  return static_cast<uint64_t>(value->get());
}

template <>
Result<ip::tcp::endpoint> read_value(const toml::node& node, const ConfigKey& key) {
  auto text = read_value<std::string>(node, key);
  if (!text)
    return unexpected(std::move(text).error());
  // Only the form of the address is settled here; whether it is loopback is left to validate().
  // The detail replaces the parser's reason with an example that uses the key's own port.
  auto address = parse_socket_address(*text);
  if (!address) {
    const std::string port = std::to_string(key.example_port);
    return config_failure(address.error().text(),
                          std::string(key.name) + ": must be an IP address and a port, such as " +
                              "127.0.0.1:" + port + " or [::1]:" + port + " (no host names)");
  }
  return *address;
}

template <>
Result<SpanLogWrites> read_value(const toml::node& node, const ConfigKey& key) {
  auto text = read_value<std::string>(node, key);
  if (!text)
    return unexpected(std::move(text).error());
  // The comparison is exact, so "Bulk" is refused.
  for (const auto& [word, writes] : kSpanLogWriteWords) {
    if (*text == word)
      return writes;
  }
  return config_failure(std::string(key.refused),
                        std::string(key.name) + ": must be " + alternatives(kSpanLogWriteWords));
}

template <>
Result<AcceptedEncodings> read_value(const toml::node& node, const ConfigKey& key) {
  const toml::array* list = node.as_array();
  if (list == nullptr)
    return wrong_type(key, "an array of strings");
  // Both flags start false, so an empty array is valid and accepts no encoding.
  AcceptedEncodings accepted;
  for (const toml::node& entry : *list) {
    const auto* word = entry.as_string();
    if (word == nullptr)
      return wrong_type(key, "an array of strings");
    // Will point at this entry's flag inside `accepted`. It stays null for an unknown word, and a
    // flag that is already true reveals a repeat: in ["gzip", "zstd", "gzip"] the third entry
    // finds gzip set.
    bool* named = nullptr;
    for (const auto& [encoding, member] : kEncodingWords) {
      if (word->get() == encoding)
        named = &(accepted.*member);
    }
    if (named == nullptr) {
      return config_failure(
          std::string(key.refused),
          std::string(key.name) + ": each entry must be " + alternatives(kEncodingWords));
    }
    // The detail may quote the word here, because it has just matched one of the known words and
    // so cannot be some other value of the file.
    if (*named) {
      return config_failure(std::string(key.refused),
                            std::string(key.name) + ": \"" + word->get() + "\" is listed twice");
    }
    *named = true;
  }
  return accepted;
}

// Reads the key from its table into its member; an absent key leaves the default (or fails when
// the key is required).
Result<void> read_key(const toml::table& table, const ConfigKey& key, Config& config) {
  const toml::node* node = table.get(bare_name(key));
  if (node == nullptr) {
    if (!key.required)
      return ok();
    return config_failure("missing key `" + std::string(bare_name(key)) + "`",
                          std::string(key.name) + ": required, missing");
  }
  return std::visit(
      [&](auto member) -> Result<void> {
        using Stored = typename MemberOf<decltype(member)>::type;
        // The reader is picked at compile time from the member's type without its optional.
        // Assigning the result below gives an optional member its value; on failure the member is
        // left as it was.
        auto value = read_value<typename WithoutOptional<Stored>::type>(*node, key);
        if (!value)
          return unexpected(std::move(value).error());
        owner(config, member).*member = std::move(*value);
        return ok();
      },
      key.field);
}

Result<Config> read_document(const toml::table& root) {
  // Unknown names are refused before anything is read, so a misspelt top-level key is reported as
  // such and not as a missing required one.
  for (const auto& [name, node] : root) {
    const ConfigKey* key = find_config_key(name.str());
    // A quoted top-level key "drevon.endpoint" does match a row, but that row belongs inside the
    // table, so it is refused too. The name "drevon" itself has no row and needs its own
    // exception.
    if (name.str() != "drevon" && (key == nullptr || in_drevon_table(*key))) {
      return config_failure("unknown configuration key `" + std::string(name.str()) + "`",
                            std::string(name.str()) + ": not a configuration key");
    }
  }

  const toml::node* drevon_node = root.get("drevon");
  if (drevon_node == nullptr)
    return config_failure("missing table `drevon`", "[drevon]: required table, missing");
  const toml::table* drevon = drevon_node->as_table();
  if (drevon == nullptr)
    return config_failure("`drevon` must be a table", "[drevon]: must be a table");

  // Keys of [drevon] that are not in the table are ignored.
  Config config;
  // Starts from the defaults and overwrites what the file gives. The first failing row ends the
  // reading, and the partly filled Config is discarded.
  for (const ConfigKey& key : kConfigKeys) {
    if (auto read = read_key(in_drevon_table(key) ? *drevon : root, key, config); !read)
      return unexpected(std::move(read).error());
  }
  return config;
}

// Works on the finished Config, so it sees defaults as well as values from the file. With
// max_batch_points = 300 the reader accepts the integer, and this step fails with "invalid batch
// limits" and the detail "max_batch_points: must be from 1 to 256".
Result<void> validate(const Config& config) {
  for (const ConfigKey& key : kConfigKeys) {
    // Empty connection fields are refused by the start, which says so in its own words.
    if (key.rule == KeyRule::non_empty || keeps_rule(config, key))
      continue;
    return config_failure(std::string(key.refused), std::string(key.name) + ": " + rule_text(key));
  }
  return ok();
}

}  // namespace

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:4318" splits into "[::1]" and "4318". An unbracketed "::1" splits into ":" and "1" and
  // then fails as an IPv4 address.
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
  // Five digits can still exceed 16 bits: 70000 passes the test above, and from_chars reports it
  // as out of range. Port 0 is accepted.
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return fail("invalid port");

  boost::system::error_code error;
  // The size test comes first because front() and back() need a non-empty view; ":80" leaves an
  // empty host, which goes on to the IPv4 parser and is refused there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // Only a plain numeric IPv6 address: no zone index, no embedded brackets.
    if (host.find_first_of("%[]") != std::string_view::npos)
      return fail("invalid IPv6 address");
    // The overload taking an error code reports a bad address through `error` instead of throwing.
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
  // The brackets keep the address's colons apart from the port's, so that parse_socket_address can
  // read the text back.
  if (address.is_v6())
    return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::span<const ConfigKey> config_keys() {
  return kConfigKeys;
}

// The pointer returned refers to the constant table and stays valid for the life of the program;
// an unknown name gives null, which callers must test for.
const ConfigKey* find_config_key(std::string_view name) {
  for (const ConfigKey& key : kConfigKeys) {
    if (key.name == name)
      return &key;
  }
  return nullptr;
}

// A null from value_of counts as keeping the rule. That is right for an absent optional, but it
// also means that a row must pair its rule with a member of the type the case asks for, or the
// rule would never be applied.
bool keeps_rule(const Config& config, const ConfigKey& key) {
  switch (key.rule) {
    case KeyRule::none:
      return true;
    case KeyRule::non_empty: {
      const std::string* text = value_of<std::string>(config, key);
      return text == nullptr || !text->empty();
    }
    case KeyRule::collector_identity: {
      const std::string* text = value_of<std::string>(config, key);
      return text == nullptr || validate_collector_id(*text).has_value();
    }
    case KeyRule::loopback: {
      const ip::tcp::endpoint* address = value_of<ip::tcp::endpoint>(config, key);
      return address == nullptr || is_numeric_loopback(address->address().to_string());
    }
    case KeyRule::range: {
      const uint64_t* value = value_of<uint64_t>(config, key);
      // Both ends are included: for max_batch_points, 1 and 256 pass while 0 and 257 fail.
      return value == nullptr || (*value >= key.lowest && *value <= key.highest);
    }
    case KeyRule::absolute_path: {
      const std::string* text = value_of<std::string>(config, key);
      return text == nullptr || is_plain_absolute_path(*text);
    }
  }
  // Reached only by a KeyRule value without a case above, so a rule added to the enum but not here
  // refuses its keys.
  return false;
}

std::string rule_text(const ConfigKey& key) {
  switch (key.rule) {
    case KeyRule::none:
      break;
    case KeyRule::non_empty:
      return "must not be empty";
    case KeyRule::collector_identity:
      return "must be 1 to 128 bytes, each an ASCII letter, an ASCII digit, _ or -";
    case KeyRule::loopback:
      return "must be a loopback address, 127.x.y.z or [::1]";
    case KeyRule::range:
      // Built from the same two numbers keeps_rule compares with, so the message follows any
      // change to the row.
      return "must be from " + std::to_string(key.lowest) + " to " + std::to_string(key.highest);
    case KeyRule::absolute_path:
      return "must be an absolute path without . or .. components";
  }
  return {};
}

Result<SharedConfig> parse_config(std::string_view toml_text, std::string_view source_name) {
  toml::table root;
  // The parser reports errors by throwing, and they become Results here. The handler for
  // toml::parse_error must stay first: that type derives from std::exception, and the general
  // handler would otherwise take it and lose the position.
  try {
    root = toml::parse(toml_text, source_name);
  } catch (const toml::parse_error& error) {
    const toml::source_position at = error.source().begin;
    // The parser's description reaches the printed detail only through without_quoted_source, as
    // it may quote pieces of the file.
    return config_failure("configuration is not valid TOML: " + std::string(error.description()),
                          "TOML syntax, line " + std::to_string(at.line) + ", column " +
                              std::to_string(at.column) + ": " +
                              without_quoted_source(error.description()));
  } catch (const std::exception& error) {
    return config_failure(std::string("configuration could not be parsed: ") + error.what(),
                          "the file could not be parsed");
  }
  auto config = read_document(root);
  if (!config)
    return unexpected(std::move(config).error());
  if (auto valid = validate(*config); !valid)
    return unexpected(std::move(valid).error());
  // From here on the configuration is shared as const, so holders can read it from several threads
  // without a lock.
  return std::make_shared<const Config>(std::move(*config));
}

std::string config_error_detail(const Error& error) {
  // An error without a cause gives its own text. The detail has to be the last link of the chain:
  // a cause attached beneath it would be returned in its place.
  const Error* innermost = &error;
  while (innermost->cause() != nullptr)
    innermost = innermost->cause();
  return innermost->text();
}

Result<SharedConfig> load_config(std::string_view path) {
  // stat and open need a terminated string, which a string_view does not promise, hence the copy.
  const std::string path_text(path);
  auto bytes = read_config_file(path_text);
  if (!bytes)
    return unexpected(std::move(bytes).error());
  // Checked ahead of the parser so that the failure names the file and the encoding rather than
  // appearing as a syntax error. Callers of parse_config do not pass through this check.
  if (!is_valid_utf8(*bytes)) {
    return config_failure("configuration is not valid UTF-8",
                          "file " + path_text + ": not UTF-8 text");
  }
  return parse_config(*bytes, path);
}

}  // namespace tarn
