/*
 * Turns command-line words into name and value pairs, and text into numbers and addresses,
 * reporting bad input through empty optionals. The Args constructor does the pairing once;
 * number() finds a value through text() and reads it with parse_number, so an absent option and a
 * malformed number look alike to its caller. loopback_address reads its port with parse_number
 * too.
 */
#include "tarn/bench/args.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tarn::bench {

std::optional<uint64_t> parse_number(std::string_view text, std::size_t max_digits) {
  max_digits = std::min<std::size_t>(max_digits, 19);
  if (text.empty() || text.size() > max_digits)
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<sockaddr_in> loopback_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_number(text.substr(colon + 1), 5);
  if (!port || *port == 0 || *port > 65535)
    return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127)
    return std::nullopt;
  address.sin_port = htons(static_cast<uint16_t>(*port));
  return address;
}

Args::Args(int argc, char** argv, int first) {
  int i = first;
  for (; i + 1 < argc; i += 2)
    pairs_.emplace_back(argv[i], argv[i + 1]);
  // A word left over has no partner, so it is kept apart and never enters pairs_.
  if (i < argc)
    missing_value_ = argv[i];
}

std::optional<std::string> Args::text(std::string_view name) const {
  // Searching from the back makes the last of several equal names win.
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
    if (it->first == name)
      return it->second;
  return std::nullopt;
}

std::optional<uint64_t> Args::number(std::string_view name, std::size_t max_digits) const {
  auto value = text(name);
  if (!value)
    return std::nullopt;
  return parse_number(*value, max_digits);
}

}  // namespace tarn::bench
