// The strict JSON reader: what it accepts and refuses (with the byte), the values it gives, and
// its bounds.
#include "tarn/verify/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarn::verify {
namespace {

// Feeds texts to JsonReader and compares what comes back: acceptance or the exact error text, then
// the parsed tree. A parse() has to succeed before root(), find(), children(), key(), text() and
// raw() are read, because they describe the document parsed last. The table here pins the reported
// byte as well as the message, the next test walks one document, and the last two cover the limits
// given at construction and one reader used for two documents.
TEST(JsonReader, AcceptsAndRefusesByTheGrammar) {
  struct Case {
    std::string text;
    std::string error;  // "" when the text is accepted
  };
  // Bytes count from zero, but which byte is named depends on the error. A misspelt word points at
  // its start ("nul1" gives 0), a bad escape at its backslash, and an out-of-range number just
  // past its end (20 characters give 20). A lone surrogate is reported after the escape that shows
  // it is unpaired: byte 7 after one escape, byte 13 after two.
  const Case cases[] = {
      {"{}", ""},
      {" [1, -2.5e-3, \"x\", true, false, null, {\"a\": []}] \n", ""},
      {"0", ""},
      {"-0", ""},
      {"18446744073709551615", ""},
      {"-9223372036854775808", ""},
      {"1.7976931348623157e308", ""},
      {"5e-324", ""},
      {"\"\\ud83d\\ude00 \\u00e9 \\/ \\b\\f\\n\\r\\t\"", ""},
      {"\"ü€😀\"", ""},
      {"", "unexpected end of text at byte 0"},
      {"   ", "unexpected end of text at byte 3"},
      {"{\"a\":1", "unexpected end of text at byte 6"},
      {"{\"a\":1,}", "expected a member name at byte 7"},
      {"[1,]", "unexpected character at byte 3"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{1:2}", "expected a member name at byte 1"},
      {"{} {}", "unexpected text after the value at byte 3"},
      {"01", "leading zero in a number at byte 1"},
      {"-", "unexpected end of text at byte 1"},
      {"1.", "unexpected end of text at byte 2"},
      {"1.e5", "expected a digit at byte 2"},
      {"1e", "unexpected end of text at byte 2"},
      {"+1", "unexpected character at byte 0"},
      {".5", "unexpected character at byte 0"},
      {"NaN", "unexpected character at byte 0"},
      {"Infinity", "unexpected character at byte 0"},
      {"tru", "unexpected end of text at byte 0"},
      {"nul1", "unexpected character at byte 0"},
      {"18446744073709551616", "number out of range at byte 20"},
      {"-9223372036854775809", "number out of range at byte 20"},
      {"1e309", "number out of range at byte 5"},
      {"\"abc", "unexpected end of text at byte 4"},
      {"\"a\tb\"", "control character in a string at byte 2"},
      {"\"a\\x\"", "invalid escape at byte 2"},
      {"\"\\u12g4\"", "invalid escape at byte 1"},
      {"\"\\ud800\"", "unpaired surrogate escape at byte 7"},
      {"\"\\udc00\"", "unpaired surrogate escape at byte 7"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate escape at byte 13"},
      {"\"\xc3\x28\"", "not well-formed UTF-8"},
      {"\"\xed\xa0\x80\"", "not well-formed UTF-8"},         // an encoded surrogate
      {"\xef\xbb\xbf{}", "unexpected character at byte 0"},  // byte order mark
      {"// comment\n{}", "unexpected character at byte 0"},
  };
  // One reader takes the texts in turn, so each refusal must come out right whatever the texts
  // before it left in the reader.
  JsonReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<void> result = reader.parse(c.text);
    // The error is read only when parse() failed; if a text that should be refused passes, the
    // placeholder makes the comparison fail with a readable message.
    if (c.error.empty())
      EXPECT_TRUE(result) << result.error().text();
    else
      EXPECT_EQ(result ? std::string("<accepted>") : result.error().text(), c.error);
  }
  // A NUL byte after the value is text after the value, not an end.
  EXPECT_EQ(reader.parse(std::string("{\"a\":1}\0", 8)).error().text(),
            "unexpected text after the value at byte 7");
}

TEST(JsonReader, GivesValuesKeysAndTextsInDocumentOrder) {
  JsonReader reader;
  const std::string text =
      R"({"n":-7,"u":18446744073709551615,"d":1.5e2,"s":"a\"b","e":"","l":[true,null,{}],)"
      R"("k\u00e9y":{"x":"y"}})";
  ASSERT_TRUE(reader.parse(text));
  const JsonValue& root = reader.root();
  ASSERT_EQ(root.kind, JsonKind::Object);
  EXPECT_EQ(root.size, 7u);
  // The raw text of the root equals the whole input because no blanks surround the object.
  EXPECT_EQ(reader.raw(root), text);

  const JsonValue* n = reader.find(root, "n");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->is_integer && n->negative);
  EXPECT_EQ(n->integer, -7);
  const JsonValue* u = reader.find(root, "u");
  EXPECT_TRUE(u->is_integer && !u->negative);
  // This is 2^64 - 1, beyond the signed range, so it has to be read through the unsigned member.
  EXPECT_EQ(u->unsigned_integer, 18446744073709551615ULL);
  const JsonValue* d = reader.find(root, "d");
  // 1.5e2 equals the whole number 150, yet written with a fraction and an exponent it does not
  // count as an integer.
  EXPECT_FALSE(d->is_integer);
  EXPECT_EQ(d->real, 150.0);
  EXPECT_EQ(reader.raw(*d), "1.5e2");
  EXPECT_EQ(reader.text(*reader.find(root, "s")), "a\"b");
  // raw() keeps the quotes and the backslash as written, where text() gives the three decoded
  // characters.
  EXPECT_EQ(reader.raw(*reader.find(root, "s")), R"("a\"b")");
  EXPECT_EQ(reader.text(*reader.find(root, "e")), "");

  const JsonValue* list = reader.find(root, "l");
  std::vector<JsonKind> kinds;
  for (const JsonValue& element : reader.children(*list))
    kinds.push_back(element.kind);
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::True, JsonKind::Null, JsonKind::Object}));

  std::vector<std::string> keys;
  for (const JsonValue& member : reader.children(root))
    keys.emplace_back(reader.key(member));
  // The names come in the order of the text, the last one decoded, with é as the two UTF-8 bytes
  // c3 a9.
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "u", "d", "s", "e", "l", "k\xc3\xa9y"}));
  const JsonValue* nested = reader.find(root, "k\xc3\xa9y");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(reader.text(*reader.find(*nested, "x")), "y");
  EXPECT_EQ(reader.find(root, "missing"), nullptr);
  EXPECT_EQ(reader.find(*list, "n"), nullptr);  // not an object
}

TEST(JsonReader, KeepsToItsDepthAndSizeBounds) {
  JsonReader reader(JsonLimits{.max_bytes = 64, .max_depth = 3});
  // Arrays and objects count towards the depth, the number inside them does not: three brackets
  // pass with max_depth 3, and a fourth is refused at its own byte.
  EXPECT_TRUE(reader.parse("[[[1]]]"));
  EXPECT_TRUE(reader.parse(R"({"a":{"b":[]}})"));
  EXPECT_EQ(reader.parse("[[[[1]]]]").error().text(), "nesting too deep at byte 3");
  EXPECT_EQ(reader.parse(R"({"a":{"b":[{}]}})").error().text(), "nesting too deep at byte 11");
  // Blanks count towards the size: two brackets and 62 spaces make exactly 64 bytes and pass, one
  // more space is refused.
  EXPECT_TRUE(reader.parse(std::string(64, ' ').replace(0, 2, "[]")));
  EXPECT_EQ(reader.parse(std::string(65, ' ').replace(0, 2, "[]")).error().text(),
            "text longer than 64 bytes");

  // Deep nesting far beyond the default bound ends in an error, not in a stack overflow.
  JsonReader deep;
  // The brackets at bytes 0 to 255 are accepted, so the default depth is 256 and the error falls
  // on the 257th bracket.
  EXPECT_EQ(deep.parse(std::string(100000, '[')).error().text(), "nesting too deep at byte 256");
}

TEST(JsonReader, ReusedReaderForgetsThePreviousDocument) {
  JsonReader reader;
  // Both documents hold an escaped letter, so decoded text left from the first would show as "A"
  // instead of "B", and a stale root would have two members instead of one.
  ASSERT_TRUE(reader.parse(R"({"a":"\u0041","b":[1,2,3]})"));
  ASSERT_TRUE(reader.parse(R"(["\u0042"])"));
  EXPECT_EQ(reader.root().size, 1u);
  EXPECT_EQ(reader.text(*reader.children(reader.root()).begin()), "B");
}

}  // namespace
}  // namespace tarn::verify
