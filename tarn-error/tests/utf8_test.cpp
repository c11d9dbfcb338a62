/*
 * Runs each byte string through both UTF-8 functions, which must agree: text that is valid comes
 * back unchanged.
 */
#include <gtest/gtest.h>

#include "tarn/utf8.hpp"

namespace tarn {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // One U+FFFD replaces the longest prefix that could still have become a character. E2 82
  // therefore gives one, while ED A0 80 gives three, because A0 may not follow ED.
  const Case cases[] = {
      {"", true, ""},
      {"plain /mnt", true, "plain /mnt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                        // overlong '/'
      {"\xED\xA0\x80", false, fffd + fffd + fffd},             // surrogate half
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", false, fffd},                               // truncated sequence
      {"x\xE2\x82y", false, "x" + fffd + "y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace tarn
