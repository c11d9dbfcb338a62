// The bench tools' command lines: only loopback addresses are accepted, and numbers are whole
// decimal numbers within their bound.
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/bench/args.hpp"

namespace tarn::bench {
namespace {

TEST(LoopbackAddress, AcceptsLoopbackOnly) {
  const struct {
    const char* text;
    std::optional<uint16_t> port;  // nothing: refused
  } cases[] = {
      {"127.0.0.1:4318", 4318},           {"127.255.1.2:1", 1},
      {"127.0.0.1:65535", 65535},         {"127.0.0.1:080", 80},
      {"10.0.0.1:4318", std::nullopt},    {"128.0.0.1:4318", std::nullopt},
      {"0.0.0.0:4318", std::nullopt},     {"localhost:4318", std::nullopt},
      {"[::1]:4318", std::nullopt},       {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},       {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},  {"127.0.0.1:100000", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},    {"127.0.0.1:80 ", std::nullopt},
      {"127.0.0.1:4318:1", std::nullopt}, {" 127.0.0.1:4318", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = loopback_address(c.text);
    // A mismatch has to end the test here, because the block below dereferences c.port whenever an
    // address came back.
    ASSERT_EQ(address.has_value(), c.port.has_value());
    if (address) {
      EXPECT_EQ(address->sin_family, AF_INET);
      EXPECT_EQ(ntohs(address->sin_port), *c.port);
      EXPECT_EQ(ntohl(address->sin_addr.s_addr) >> 24, 127u);
    }
  }
}

// The second column limits the length of the text, which keeps the result inside 64 bits: nineteen
// nines fit, while the 20-digit 18446744073709551615 is refused although its value would just fit.
TEST(ParseNumber, TakesWholeDecimalNumbersWithinTheirDigits) {
  const struct {
    const char* text;
    std::size_t digits;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 18, 0},
      {"4318", 18, 4318},
      {"999999999999", 12, 999999999999ull},
      {"1000000000000", 12, std::nullopt},
      {"18446744073709551615", 20, std::nullopt},  // never more than 19 digits: no wrap
      {"9999999999999999999", 19, 9999999999999999999ull},
      {"", 18, std::nullopt},
      {"-1", 18, std::nullopt},
      {"+1", 18, std::nullopt},
      {"1 ", 18, std::nullopt},
      {"0x10", 18, std::nullopt},
      {"1e3", 18, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_number(c.text, c.digits), c.value);
  }
}

TEST(Args, TakesPairsAndNamesAMissingValue) {
  std::vector<std::string> words = {"tool", "run", "--seconds", "5", "--seconds", "7", "--seed"};
  // The pointers lead into the strings of words, so words must not change while argv is in use.
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  // Pairs start at index 2, past tool and run.
  const Args args(static_cast<int>(argv.size()), argv.data(), 2);
  EXPECT_EQ(args.number("--seconds"), 7u);  // the last one given
  EXPECT_EQ(args.text("--seed"), std::nullopt);
  EXPECT_EQ(args.missing_value(), "--seed");
  // Both --seconds pairs are kept, although a lookup gives 7; --seed has no value and forms no
  // pair.
  EXPECT_EQ(args.pairs().size(), 2u);
}

}  // namespace
}  // namespace tarn::bench
