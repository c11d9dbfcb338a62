// The configuration keys, one row each: the name, where the value goes in Config (the kind of
// member decides the value's type), whether it is required, the rule its value keeps with the
// rule's range, and the fixed text of a refusal. The reader, the validator and the check modes
// walk these rows in their order; a key's default is its member's initial value in Config.
//
// Reading walks the rows once (the [drevon] keys first): a key of the wrong type, a required key
// that is missing, a socket address that is not one, a word that is not one of the choices.
// Validation walks them again with the rules: the first key against its rule is the one named.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "tarn/config.hpp"

namespace tarn {

// Where a key's value goes; the member's type is the value's type:
//   std::string (of [drevon], or of the top level), std::optional<std::string>   a string
//   bool                                                                       a boolean
//   uint64_t, std::optional<uint64_t>                                 a non-negative integer
//   tcp::endpoint, std::optional<tcp::endpoint>       a socket address, "a.b.c.d:p" or "[v6]:p"
//   SpanLogWrites                                                       "put" or "bulk"
//   AcceptedEncodings                          an array naming "gzip", "zstd", each at most once
// An optional member stays empty while its key is absent.
using ConfigField =
    std::variant<std::string ClientConfig::*, std::string Config::*,
                 std::optional<std::string> Config::*, bool Config::*, uint64_t Config::*,
                 std::optional<uint64_t> Config::*, boost::asio::ip::tcp::endpoint Config::*,
                 std::optional<boost::asio::ip::tcp::endpoint> Config::*, SpanLogWrites Config::*,
                 AcceptedEncodings Config::*>;

// The rule a present value keeps besides its type.
enum class KeyRule : std::uint8_t {
  none,
  non_empty,           // checked by the start and the check modes, not when the file is read
  collector_identity,  // 1 to 128 bytes of A-Z a-z 0-9 _ -
  loopback,            // a numeric loopback address: 127.x.y.z or [::1]
  range,               // from `lowest` to `highest`
  absolute_path,       // absolute, without . or .. components or control characters
};

struct ConfigKey {
  std::string_view name;  // as detail lines name it: "listen", "drevon.endpoint"
  ConfigField field;
  bool required = false;
  KeyRule rule = KeyRule::none;
  // The fixed text of a failure of the rule, or of a word that is not one of the choices.
  std::string_view refused = {};
  std::uint64_t lowest = 0;  // KeyRule::range
  std::uint64_t highest = 0;
  std::uint16_t example_port = 0;  // socket addresses: the port of the detail line's example
};

// Every key, in the order they are read and checked.
std::span<const ConfigKey> config_keys();

// The key called `name`; nothing for a name that is not a key.
const ConfigKey* find_config_key(std::string_view name);

// Whether `config`'s value of `key` keeps the key's rule (an absent optional value does).
bool keeps_rule(const Config& config, const ConfigKey& key);

// What the detail line says after "<name>: " of a value against the key's rule: "must be from 1
// to 256", "must be a loopback address, 127.x.y.z or [::1]", "must not be empty", ...
std::string rule_text(const ConfigKey& key);

}  // namespace tarn
