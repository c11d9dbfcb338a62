// Content hashes, record identifiers, the collector identity rule, date paths, object keys and
// the record kinds.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "tarn/canonical_json.hpp"
#include "tarn/content_hash.hpp"
#include "tarn/hex.hpp"
#include "tarn/object_key.hpp"
#include "tarn/record_kind.hpp"

namespace {

// The input with a zero byte gives its length explicitly, or it would end before the first byte.
// The two digests are the well-known SHA-256 values of the empty text and of "abc".
TEST(Identifiers, HexAndContentHash) {
  EXPECT_EQ(tarn::hex_text(""), "");
  EXPECT_EQ(tarn::hex_text(std::string("\x00\xab\x10\xff", 4)), "00ab10ff");
  EXPECT_EQ(tarn::content_hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tarn::content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identifiers, RecordIdIsTheHashOfTheRecordWithAnEmptyId) {
  const std::string empty_id = R"({"schema_version":2,"signal":"log","record_id":"","x":1})";
  // The search finds the opening quote of the empty identifier; one further is the gap between the
  // quotes, where the identifier is inserted.
  const std::size_t at = empty_id.find(R"("",)") + 1;
  const std::string record = tarn::assign_record_id(empty_id, at);
  // The hash covers the text before insertion. A reader can therefore check a record by cutting
  // the 64 digits out and hashing the rest.
  EXPECT_EQ(record, R"({"schema_version":2,"signal":"log","record_id":")" +
                        tarn::content_hash(empty_id) + R"(","x":1})");
  // The function takes its text by value, so `empty_id` is unchanged and a second call must give
  // the same record.
  EXPECT_EQ(tarn::assign_record_id(empty_id, at), record);
}

// The placeholder form gives the identifier of the empty-id form, wherever the member sits.
TEST(Identifiers, ReservedRecordIdMatchesTheEmptyIdForm) {
  // The identifier sits in the only member, in the middle after plain members, and after a nested
  // array, so both empty and longer surroundings are hashed.
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {R"({"record_id":")", R"("})"},
      {R"({"schema_version":2,"signal":"log","record_id":")", R"(","x":"\u0000"})"},
      {R"({"a":[1,2],"record_id":")", R"(","b":{}})"},
  };
  for (const auto& c : cases) {
    const std::string empty_id = c.before + c.after;
    const std::string expected = tarn::assign_record_id(empty_id, c.before.size());
    // The placeholder must be exactly 64 characters, because hashing resumes 64 bytes after the
    // offset. What it contains does not matter: it is left out of the hash and then overwritten.
    const std::string reserved =
        tarn::assign_reserved_record_id(c.before + std::string(64, 'x') + c.after, c.before.size());
    EXPECT_EQ(reserved, expected) << empty_id;
    EXPECT_EQ(reserved.substr(c.before.size(), 64), tarn::content_hash(empty_id)) << empty_id;
  }
}

TEST(Identifiers, CollectorIdentity) {
  // 128 and 129 characters mark the length limit. The two bytes of the UTF-8 case fail because
  // only ASCII letters, digits, '_' and '-' pass.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"node.1", false},
      {"Node_1-x9", true},
      {"a b", false},
      {"\xc3\xa9", false},
      {"-", true},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    tarn::Result<void> result = tarn::validate_collector_id(c.id);
    EXPECT_EQ(result.has_value(), c.valid) << c.id;
    // The error may be read only when the result holds no value.
    if (!result)
      EXPECT_EQ(result.error().text(), "invalid collector identity");
  }
}

TEST(DatePath, ProlepticGregorianDates) {
  // Covers day 0 and the day before it, leap days in 2000 and 2024, the step from four to five
  // year digits, and a year that needs padding.
  const struct {
    std::int64_t days;
    const char* path;
  } cases[] = {
      {0, "1970/01/01"},        {-1, "1969/12/31"},      {19782, "2024/02/29"},
      {19783, "2024/03/01"},    {11016, "2000/02/29"},   {2932896, "9999/12/31"},
      {2932897, "10000/01/01"}, {-719162, "0001/01/01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn::date_path(c.days), c.path) << c.days;
  EXPECT_EQ(tarn::date_path_of_ms(1700000000123ULL), "2023/11/14");
  // This instant and the next are one millisecond apart, on either side of midnight UTC.
  EXPECT_EQ(tarn::date_path_of_ms(1709596800000ULL), "2024/03/05");
  EXPECT_EQ(tarn::date_path_of_ms(1709596799999ULL), "2024/03/04");
  // The largest 64-bit count of nanoseconds, turned into milliseconds.
  EXPECT_EQ(tarn::date_path_of_ms(std::numeric_limits<std::uint64_t>::max() / 1000000),
            "2554/07/21");
}

TEST(ObjectKey, PrefixDateCollectorAndParts) {
  // Two parts become two segments, and the suffix follows only the last one.
  EXPECT_EQ(tarn::record_object_key("trace/v2", 1709596800000ULL, "c1", {"0a0b", "c0d0"}),
            "trace/v2/2024/03/05/c1/0a0b/c0d0.json");
  EXPECT_EQ(tarn::record_object_key("logs/v2", 1709596799999ULL, "node-1", {"ff00"}),
            "logs/v2/2024/03/04/node-1/ff00.json");
  EXPECT_EQ(tarn::record_object_key("metrics/v3", 0, "c1", {"00"}),
            "metrics/v3/1970/01/01/c1/00.json");
}

// What the canonical writer gives for the two members every record starts with.
std::string written_head(const tarn::RecordKind& kind) {
  // Goes through the run-time writer, escaping included, whereas record_head is put together at
  // compile time without escaping. A signal word that needed an escape would make the two differ.
  std::string out = R"({"schema_version":)";
  tarn::json::append_uint(out, kind.schema_version);
  out += R"(,"signal":)";
  tarn::json::append_string(out, kind.record_signal);
  return out;
}

TEST(RecordKind, HeadIsWhatTheCanonicalWriterGives) {
  for (const tarn::RecordKind& kind : tarn::kRecordKinds) {
    SCOPED_TRACE(kind.key_prefix);
    // Compares addresses, so the lookup must return the table's own row and not merely an equal
    // one.
    EXPECT_EQ(&tarn::record_kind(kind.signal), &kind);
    EXPECT_EQ(tarn::record_head(kind.signal), written_head(kind));
  }
}

TEST(RecordKind, FoundByTheWholePrefixOnly) {
  for (const tarn::RecordKind& kind : tarn::kRecordKinds)
    EXPECT_EQ(tarn::record_kind_of_prefix(kind.key_prefix), &kind) << kind.key_prefix;
  // The match is plain equality: a missing version, another version, a trailing slash or space,
  // other letter case and swapped words all give null. A caller has to cut a key to exactly its
  // first two segments before asking.
  for (std::string_view near_miss : {"", "metrics", "metrics/v2", "metrics/v3/", "Metrics/v3",
                                     "trace/v3", "traces/v2", "logs/v2 ", "log/v2", "metric/v3"})
    EXPECT_EQ(tarn::record_kind_of_prefix(near_miss), nullptr) << near_miss;
}

}  // namespace
