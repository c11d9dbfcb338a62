/*
 * Tests the small helpers for loopback addresses, ASCII text, hexadecimal, descriptors and system
 * errors. Most cases sit at the edge of a rule, such as the characters next to a digit range. The
 * descriptor test opens a real pipe and asks the kernel whether an end is still open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tarn/hex.hpp"
#include "tarn/loopback.hpp"
#include "tarn/text.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {
namespace {

TEST(Loopback, OnlyNumericLoopbackAddresses) {
  // Both spellings of ::1 pass because the parsed bytes are compared, not the text. A bracket or a
  // trailing space makes parsing fail, which counts as not loopback.
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"localhost", false},
      {"[::1]", false},
      {"::ffff:127.0.0.1", false},
      {"", false},
      {"127.0.0.1 ", false},
      {"0.0.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_numeric_loopback(c.host), c.loopback) << c.host;
}

TEST(Text, CaseInsensitiveAsciiOnly) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("content-type", "content-typ"));
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));  // é and É differ: no locale
  EXPECT_FALSE(iequals("[", "{"));                // 0x5b and 0x7b are not letters
  EXPECT_TRUE(istarts_with("HTTP://host/", "http://"));
  EXPECT_FALSE(istarts_with("http:/", "http://"));
}

TEST(Hex, DigitValuesInEitherCase) {
  // '/' and ':' are the ASCII neighbours of '0' and '9', and 'g' and 'G' follow the last
  // hexadecimal letters.
  for (const auto& [c, value] : {std::pair{'0', 0},
                                 {'9', 9},
                                 {'a', 10},
                                 {'f', 15},
                                 {'A', 10},
                                 {'F', 15},
                                 {'g', -1},
                                 {'G', -1},
                                 {'/', -1},
                                 {':', -1},
                                 {' ', -1}})
    EXPECT_EQ(hex_digit_value(c), value) << c;
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_text(""), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(hex_text(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  std::string out = "x";
  // 'A' is 0x41 and 'Z' is 0x5a; the "x" already in `out` must stay in front.
  append_hex(out, "AZ");
  EXPECT_EQ(out, "x415a");
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int read_end = pipe_fds[0];
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), read_end);
  }
  // Asked before anything else is opened, since a new descriptor could take the same number and
  // look like a missed close.
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);  // closed by the second owner
  UniqueFd write_end(pipe_fds[1]);
  EXPECT_TRUE(write_end.close());
  // After close() it holds -1, so the destructor has nothing left to close.
  EXPECT_FALSE(write_end);
}

TEST(OsError, NamesTheCallAndTheReason) {
  EXPECT_EQ(os_error("open /x", ENOENT).text(), "open /x: No such file or directory");
  EXPECT_EQ(os_error("", EACCES).text(), "Permission denied");
}

}  // namespace
}  // namespace tarn
