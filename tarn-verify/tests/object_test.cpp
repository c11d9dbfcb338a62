// One stored object at a time: records made by the collector verify under their keys, and each
// kind of corruption is caught with its reason.
#include "tarn/verify/object.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "stored_records.hpp"
#include "tarn/record_conventions.hpp"

namespace tarn::verify {
namespace {

using testing::StoredRecord;

// Checks ObjectVerifier by handing it a key and the stored bytes, and parse_key_path by handing it
// keys alone. Genuine records from stored_records.hpp must verify; copies of them, changed by the
// text helpers below, must fail with a given reason or detail. The helpers work on the JSON as
// plain text, so an edit touches exactly the bytes named and nothing is re-encoded. Where a change
// would otherwise be reported as a wrong record_id, the hash is recomputed after the edit, which
// leaves the later contradiction as the one to be found.
std::string describe(const std::optional<Failure>& failure) {
  if (!failure)
    return "<verified>";
  return std::string(reason_word(failure->reason)) + ": " + failure->detail;
}

// The first record whose text holds `marker`.
StoredRecord record_with(const std::vector<StoredRecord>& records, std::string_view marker) {
  // The search runs over the raw JSON text, so a marker has to be spelled as stored, escapes and
  // punctuation included. When several records match, their order in the list decides.
  for (const StoredRecord& record : records) {
    if (record.json.find(marker) != std::string::npos)
      return record;
  }
  // A function that returns a value cannot use the fatal ASSERT macros, so the failure is recorded
  // and an empty record goes back to the caller.
  ADD_FAILURE() << "no record holds " << marker;
  return {};
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Without a match the test is marked as failed and the text comes back unchanged; otherwise an
  // edit that no longer fits the stored layout could go unnoticed. Later occurrences stay as they
  // are.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// The record with a record_id that fits its (changed) content again, as a writer that knows
// the hashing rule but not the rest of the layout would produce it.
std::string rehashed(std::string json) {
  // The marker ends with the opening quote of the value, so adding its length gives the position
  // of the first hash digit.
  constexpr std::string_view kMember = R"("record_id":")";
  const std::size_t at = json.find(kMember) + kMember.size();
  // The hash covers the text before and after the 64 digits, joined without them, since a hash
  // cannot cover itself. It must be taken after the other edits are done; a later change to the
  // text would make it stale.
  const std::string hash =
      content_hash({std::string_view(json).substr(0, at), std::string_view(json).substr(at + 64)});
  json.replace(at, 64, hash);
  return json;
}

// The key of `record` for its (rehashed) text: the record_id segment follows the record.
std::string key_for(const StoredRecord& base, const std::string& json) {
  // 13 is the length of the searched marker, "record_id":" with its three quotes and the colon, so
  // id_at is the first of the 64 digits. The folders of the base key are kept up to the last slash
  // and only the file name is built anew.
  const std::size_t id_at = json.find(R"("record_id":")") + 13;
  const std::size_t slash = base.key.rfind('/');
  return base.key.substr(0, slash + 1) + json.substr(id_at, 64) + ".json";
}

TEST(ObjectVerifier, RecordsOfTheCollectorVerifyUnderTheirKeys) {
  const std::vector<StoredRecord> records = testing::all_records();
  // The floor keeps the loop from passing on an empty or shortened list. The helpers put in 13
  // metric points, 3 spans and 11 log records, 27 in all.
  ASSERT_GE(records.size(), 25u);
  ObjectVerifier verifier;
  for (const StoredRecord& record : records) {
    SCOPED_TRACE(record.key);
    EXPECT_EQ(describe(verifier.verify(record.key, record.json)), "<verified>") << record.json;
  }
}

TEST(ObjectVerifier, EveryOneByteChangeOfAHashedRecordIsCaught) {
  // A metric point and a log record stand for the records that carry a record_id; spans are not
  // part of this loop.
  const StoredRecord point = record_with(testing::metric_records(), R"("double":1.0,)");
  const StoredRecord log = record_with(testing::log_records(), "disk.full");
  ObjectVerifier verifier;
  for (const StoredRecord& record : {point, log}) {
    for (std::size_t i = 0; i < record.json.size(); ++i) {
      // XOR with a nonzero mask is sure to change the byte. 0x01 turns the digit 0 into 1, 0x20
      // swaps the case of a letter, and 0x80 moves an ASCII byte out of the ASCII range.
      for (unsigned char flip : {0x01, 0x20, 0x80}) {
        std::string changed = record.json;
        changed[i] = static_cast<char>(changed[i] ^ flip);
        // Only the presence of a failure is required, because the reason depends on where the byte
        // lies: a broken brace is a different fault from a changed digit. The fatal macro stops at
        // the first miss instead of printing thousands.
        ASSERT_TRUE(verifier.verify(record.key, changed).has_value())
            << record.key << " byte " << i << " ^ " << int(flip);
      }
    }
  }
}

TEST(ObjectVerifier, CorruptionsAreCaughtWithTheirReason) {
  const auto metrics = testing::metric_records();
  const auto spans = testing::span_records();
  const auto logs = testing::log_records();
  // A gauge point holding 1.0, a sum point holding 42, a span with a parent, a full log record.
  const StoredRecord point = record_with(metrics, R"("double":1.0,)");
  // This value is stored with an exponent, which the case that respells 1e+16 as 1E16 needs.
  const StoredRecord flagged = record_with(metrics, R"("double":1e+16,)");
  const StoredRecord sum = record_with(metrics, R"("integer":42,)");
  // Only the child span is of the client kind; it also has the parent id, the status message and
  // the 2024-03-05 end that the span cases edit.
  const StoredRecord span = record_with(spans, R"("kind":"client")");
  const StoredRecord log = record_with(logs, "disk.full");

  // Key and bytes are changed by separate functions, so a case can spoil one side and pass the
  // other through untouched. The base is held by reference and must outlive the table, as the
  // records declared above do.
  struct Case {
    const char* name;
    const StoredRecord& base;
    std::function<std::string(const std::string&)> key;    // the stored key from the real one
    std::function<std::string(const std::string&)> bytes;  // the stored bytes from the real ones
    Reason reason;
  };
  const auto same = [](const std::string& s) { return s; };
  // The strings are captured by copy because the returned function runs long after the arguments
  // of edit() are gone.
  const auto edit = [](std::string from, std::string to) {
    return [from, to](const std::string& s) { return replaced(s, from, to); };
  };
  // With the record_id fitting again, the hash no longer gives the change away and the verifier
  // has to notice what the edit itself contradicts.
  const auto edit_rehashed = [](std::string from, std::string to) {
    return [from, to](const std::string& s) { return rehashed(replaced(s, from, to)); };
  };
  // The other record is captured by reference, which is sound only for the named records of this
  // test, not for a temporary.
  const auto other_record = [](const StoredRecord& other) {
    return [&other](const std::string&) { return other.json; };
  };

  // The reasons also fix which fault is reported when several apply. An added member leaves the
  // old record_id wrong too, yet BadLayout is expected. A line break at the end gives
  // NotCanonical, while blanks up to one byte over kMaxObjectBytes give TooLarge, so size goes
  // before form. A month 13 or a two-digit year gives KeyDateMismatch rather than NotAnObjectKey.
  const Case cases[] = {
      // One byte of the content changed.
      {"metric name", point, same, edit("queue.depth", "queue.depti"), Reason::RecordIdMismatch},
      {"log severity text", log, same, edit(R"("ERROR")", R"("ERRAR")"), Reason::RecordIdMismatch},
      {"record_id digit", sum, same,
       [&](const std::string& s) {
         // Choosing between a and b makes sure the digit changes and stays a lowercase hex digit,
         // so the layout remains valid and the mismatch is what gets reported.
         std::string t = s;
         const std::size_t at = t.find(R"("record_id":")") + 13;
         t[at] = t[at] == 'a' ? 'b' : 'a';
         return t;
       },
       Reason::RecordIdMismatch},
      {"span end time", span, same,
       edit(R"("end_ns":"1709596800000000000")", R"("end_ns":"1709596800000000001")"),
       Reason::Inconsistent},
      {"span id", span, same, edit("b1b2b3b4b5b6b7b8\",\"parent", "b1b2b3b4b5b6b7b9\",\"parent"),
       Reason::KeyIdMismatch},
      {"truncated", point, same, [](const std::string& s) { return s.substr(0, s.size() / 2); },
       Reason::NotJson},
      {"last byte lost", log, same, [](const std::string& s) { return s.substr(0, s.size() - 1); },
       Reason::NotJson},
      {"empty file", log, same, [](const std::string&) { return std::string(); }, Reason::NotJson},
      {"invalid UTF-8 in a text", log, same, edit("ERROR", "ERR\xff"), Reason::NotJson},

      // Renamed or moved: the key no longer matches.
      {"renamed to another record_id", point,
       [&](const std::string&) { return key_for(point, sum.json); }, same, Reason::KeyIdMismatch},
      {"moved to another collector", log, edit("/node-1/", "/node-2/"), same,
       Reason::KeyCollectorMismatch},
      {"moved to another day", point, edit("2023/11/14", "2023/11/15"), same,
       Reason::KeyDateMismatch},
      {"impossible date", sum, edit("2024/03/05", "2024/13/05"), same, Reason::KeyDateMismatch},
      {"two-digit year", span, edit("2024/03/05", "24/03/05"), same, Reason::KeyDateMismatch},
      {"span under another trace", span,
       edit("0102030405060708090a0b0c0d0e0f10/", "0102030405060708090a0b0c0d0e0f11/"), same,
       Reason::KeyIdMismatch},
      {"not a record key", point, edit(".json", ".txt"), same, Reason::NotAnObjectKey},
      {"older metric schema", point, edit("metrics/v3/", "metrics/v2/"), same,
       Reason::NotAnObjectKey},

      // Kind and schema version against the key prefix.
      {"log under the metrics prefix", point, same, other_record(log), Reason::WrongKind},
      {"metric point under the logs prefix", log, same, other_record(point), Reason::WrongKind},
      {"span under the metrics prefix", point, same, other_record(span), Reason::WrongKind},
      {"schema_version 4", point, same, edit(R"("schema_version":3,)", R"("schema_version":4,)"),
       Reason::WrongKind},
      {"signal renamed", span, same, edit(R"("signal":"span")", R"("signal":"spans")"),
       Reason::WrongKind},
      {"a list, not a record", log, same, [](const std::string&) { return std::string("[]"); },
       Reason::WrongKind},

      // Valid JSON, same values, other bytes.
      {"blank after a colon", point, same, edit(R"("signal":)", R"("signal": )"),
       Reason::NotCanonical},
      {"line break at the end", span, same, [](const std::string& s) { return s + "\n"; },
       Reason::NotCanonical},
      {"record members reordered", log, same,
       edit(R"({"schema_version":2,"signal":"log",)", R"({"signal":"log","schema_version":2,)"),
       Reason::NotCanonical},
      {"map members reordered", span, same,
       edit(R"({"code":"error","message":"boom \"x\"\n"})",
            R"({"message":"boom \"x\"\n","code":"error"})"),
       Reason::NotCanonical},
      {"scope members reordered", point, same,
       edit(R"("name":"io.example","schema_url":"")", R"("schema_url":"","name":"io.example")"),
       Reason::NotCanonical},
      {"attribute keys reordered", log, same,
       edit(
           R"("flag":{"type":"boolean","value":true},"inf":{"type":"double","value":"-Infinity"})",
           R"("inf":{"type":"double","value":"-Infinity"},"flag":{"type":"boolean","value":true})"),
       Reason::NotCanonical},
      {"attribute key given twice", log, same,
       edit(R"("flag":{"type":"boolean","value":true},)",
            R"("flag":{"type":"boolean","value":true},"flag":{"type":"boolean","value":true},)"),
       Reason::BadLayout},
      {"1 for 1.0", point, same, edit(R"("double":1.0,)", R"("double":1,)"), Reason::NotCanonical},
      {"1.00 for 1.0", point, same, edit(R"("double":1.0,)", R"("double":1.00,)"),
       Reason::NotCanonical},
      {"exponent for 1e+16", flagged, same, edit("1e+16", "1E16"), Reason::NotCanonical},
      {"42.0 for 42", sum, same, edit(R"("integer":42,)", R"("integer":42.0,)"),
       Reason::NotCanonical},
      {"escaped letter", sum, same, edit(R"("name":"requests")", R"("name":"r\u0065quests")"),
       Reason::NotCanonical},
      {"escaped slash", log, same, edit("https://", R"(https:\/\/)"), Reason::NotCanonical},
      {"tab as \\u0009", log, same, edit(R"(\t)", R"(\u0009)"), Reason::NotCanonical},
      {"leading zero in decimal text", point, same,
       edit(R"("timestamp_ns":"1700)", R"("timestamp_ns":"01700)"), Reason::NotCanonical},
      {"schema_version 3.0", point, same,
       edit(R"("schema_version":3,)", R"("schema_version":3.0,)"), Reason::NotCanonical},

      // Layout of the kind.
      {"member added", log, same,
       [](const std::string& s) { return s.substr(0, s.size() - 1) + R"(,"extra":1})"; },
       Reason::BadLayout},
      {"member removed", point, same, edit(R"("recorded":true,)", ""), Reason::BadLayout},
      {"member given twice", point, same,
       edit(R"("recorded":true,)", R"("recorded":true,"recorded":true,)"), Reason::BadLayout},
      {"flags as text", sum, same, edit(R"("flags":0,)", R"("flags":"0",)"), Reason::BadLayout},
      {"flags beyond 32 bits", sum, same, edit(R"("flags":0,)", R"("flags":4294967296,)"),
       Reason::BadLayout},
      {"uppercase record_id", sum, same,
       [](const std::string& s) {
         // The letters keep their value as hex digits, but the layout wants them in lowercase, so
         // this fails before any comparison of hashes matters.
         std::string t = s;
         const std::size_t at = t.find(R"("record_id":")") + 13;
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF.
         for (std::size_t i = at; i < at + 64; ++i)
           t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
         return t;
       },
       Reason::BadLayout},
      {"unknown value type", log, same, edit(R"({"type":"boolean")", R"({"type":"bool")"),
       Reason::BadLayout},
      {"unknown span kind", span, same, edit(R"("kind":"client")", R"("kind":"CLIENT")"),
       Reason::BadLayout},
      {"all-zero span id", span, same,
       edit("b1b2b3b4b5b6b7b8\",\"parent", "0000000000000000\",\"parent"), Reason::BadLayout},
      {"invalid collector identity", log, same,
       edit_rehashed(R"("collector_id":"node-1")", R"("collector_id":"node.1")"),
       Reason::BadLayout},

      // Members that derive from one another, with a record_id that fits the change.
      {"timestamp_ms off by one", point, same,
       edit_rehashed(R"("timestamp_ms":1700000000123,)", R"("timestamp_ms":1700000000124,)"),
       Reason::Inconsistent},
      {"recorded against flags", point, same,
       edit_rehashed(R"("flags":0,"recorded":true)", R"("flags":0,"recorded":false)"),
       Reason::Inconsistent},
      {"body_text against body", log, same,
       edit_rehashed(R"("body_text":"disk)", R"("body_text":"Disk)"), Reason::Inconsistent},
      {"gauge turned histogram", point, same,
       edit_rehashed(R"("kind":"gauge")", R"("kind":"histogram")"), Reason::Inconsistent},
      {"series_id digit", sum, same,
       [](const std::string& s) {
         // The marker is again 13 characters long. Recomputing the record_id after the digit is
         // changed leaves the series_id as the only member that does not fit.
         std::string t = s;
         const std::size_t at = t.find(R"("series_id":")") + 13;
         t[at] = t[at] == 'a' ? 'b' : 'a';
         return rehashed(t);
       },
       Reason::SeriesIdMismatch},
      {"a series member changed", sum, same, edit_rehashed(R"("unit":"")", R"("unit":"s")"),
       Reason::SeriesIdMismatch},

      {"larger than the largest record", log, same,
       [](const std::string& s) { return s + std::string(kMaxObjectBytes + 1 - s.size(), ' '); },
       Reason::TooLarge},
  };

  // The same verifier serves every case, so its result must not depend on the object checked
  // before.
  ObjectVerifier verifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.key(c.base.key);
    const std::string bytes = c.bytes(c.base.json);
    // The untouched pair has to verify first: this ties the failure below to the edit and shows
    // that the verifier still accepts good objects after the previous case.
    ASSERT_EQ(describe(verifier.verify(c.base.key, c.base.json)), "<verified>");
    const std::optional<Failure> failure = verifier.verify(key, bytes);
    // Recording the miss and moving on avoids reading an empty optional and lets the remaining
    // cases run.
    if (!failure) {
      ADD_FAILURE() << "not caught";
      continue;
    }
    // The reasons are compared as words so that a mismatch prints names, with the detail beside
    // them.
    EXPECT_EQ(reason_word(failure->reason), reason_word(c.reason)) << failure->detail;
  }
}

TEST(ObjectVerifier, FailureDetailsSayWhatAndWhere) {
  const StoredRecord point = record_with(testing::metric_records(), R"("double":1.0,)");
  struct Case {
    std::string key;
    std::string bytes;
    std::string detail;
  };
  // The record's time, 1700000000 seconds, falls on 2023-11-14 at 22:13:20 UTC, so a key one day
  // later contradicts it.
  const std::string moved = replaced(point.key, "2023/11/14", "2023/11/15");
  // Details give a path of member names, with [] for an array element whatever its index. In the
  // last case only the first colon gains a blank: the brace is byte 0, the quoted name takes bytes
  // 1 to 16, the colon is 17, and the texts part at 18.
  const Case cases[] = {
      {moved, point.json, "the key's date is 2023/11/15, the record's time gives 2023/11/14"},
      {point.key, replaced(point.json, R"("flags":0,)", R"("flags":-1,)"),
       "flags: expected an unsigned integer"},
      {point.key,
       replaced(point.json, R"("one":{"type":"double","value":1.0})",
                R"("one":{"type":"double","value":"1.0"})"),
       "attributes.one.value: unexpected word \"1.0\""},
      {point.key, replaced(point.json, R"({"type":"integer","value":1})", R"({"type":"integer"})"),
       "attributes.array.value[].value.z: missing member \"value\""},
      {point.key, replaced(point.json, R"("signal":"metric")", R"("signal":"log")"),
       "the key prefix metrics/v3/ holds \"metric\" records of schema_version 3; this one has "
       "signal \"log\" and schema_version 3"},
      {point.key, replaced(point.json, ":", ": "), "differs from its canonical text from byte 18"},
  };
  ObjectVerifier verifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const std::optional<Failure> failure = verifier.verify(c.key, c.bytes);
    // The fatal check has to come before the detail is read through the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->detail, c.detail);
  }
}

TEST(KeyPath, SplitsTheThreeKeyShapes) {
  struct Case {
    std::string key;
    Signal signal;
    std::string collector, id, span_id;
  };
  // Splitting does not judge the date: a year 12024 with one-digit month and day still gives a
  // path. Whether the date fits is settled against the record, where it ends as KeyDateMismatch.
  // For traces the id is the folder and span_id the file name; for the other signals span_id stays
  // empty.
  const Case valid[] = {
      {"metrics/v3/2024/03/07/node-1/abc.json", Signal::metrics, "node-1", "abc", ""},
      {"logs/v2/2024/03/07/c/def.json", Signal::logs, "c", "def", ""},
      {"trace/v2/2024/03/07/c/t/s.json", Signal::traces, "c", "t", "s"},
      {"metrics/v3/12024/3/7/x/y.json", Signal::metrics, "x", "y", ""},
  };
  for (const Case& c : valid) {
    SCOPED_TRACE(c.key);
    const std::optional<KeyPath> path = parse_key_path(c.key);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->signal, c.signal);
    EXPECT_EQ(path->collector, c.collector);
    EXPECT_EQ(path->id, c.id);
    EXPECT_EQ(path->span_id, c.span_id);
  }
  // Metric and log keys have exactly seven segments and trace keys eight, none of them empty, and
  // the suffix is matched by case. The span key without its trace folder therefore fails for
  // having seven, and the metric key with an extra folder for having eight.
  const std::string invalid[] = {
      "metrics/v3/2024/03/07/node-1/.json",
      "metrics/v3/2024/03/07/node-1/abc.JSON",
      "metrics/v3/2024/03/07/node-1/abc",
      "metrics/v3/2024/03/07/abc.json",
      "metrics/v3/2024/03/07/node-1/x/abc.json",
      "trace/v2/2024/03/07/c/s.json",
      "logs/v3/2024/03/07/c/def.json",
      "traces/v2/2024/03/07/c/t/s.json",
      "metrics/v3.json",
      "metrics/v3/2024//07/node-1/abc.json",
      "/metrics/v3/2024/03/07/node-1/abc.json",
      "metrics/v3/2024/03/07/node-1/abc.json/",
      "a/b/c/d/e/f/g/h/i/j.json",
      "",
  };
  for (const std::string& key : invalid)
    EXPECT_FALSE(parse_key_path(key).has_value()) << key;
}

}  // namespace
}  // namespace tarn::verify
