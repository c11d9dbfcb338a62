// The command lines of the bench tools: options as "--name value" pairs, decimal numbers and
// loopback addresses. Nothing here prints or exits; each tool words its own usage errors.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::bench {

// A whole decimal number of 1 to `max_digits` digits (at most 19, so that it fits), nothing
// else: no sign, no blanks, no empty text.
std::optional<uint64_t> parse_number(std::string_view text, std::size_t max_digits = 18);

// "127.x.y.z:port" (port 1..65535) into a socket address; any other host, a missing or zero
// port, or anything that is not an IPv4 address in 127.0.0.0/8 gives nothing.
std::optional<sockaddr_in> loopback_address(std::string_view text);

// The options after the command word (argv[first] on) as "--name value" pairs, in order. A name
// given twice keeps its last value.
class Args {
 public:
  Args(int argc, char** argv, int first);

  // The name of an option given without its value (an odd number of words), if any.
  const std::optional<std::string>& missing_value() const { return missing_value_; }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

  std::optional<std::string> text(std::string_view name) const;
  // The option's value as parse_number reads it; nothing when absent or not a number.
  std::optional<uint64_t> number(std::string_view name, std::size_t max_digits = 18) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::optional<std::string> missing_value_;
};

}  // namespace tarn::bench
