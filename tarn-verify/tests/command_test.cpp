// The tarn-verify command: arguments, exit statuses, the text and JSON reports on stdout.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "stored_records.hpp"
#include "tarn/child_process.hpp"
#include "tarn/spool.hpp"
#include "tarn/testing.hpp"
#include "tarn/verify/json_reader.hpp"

namespace tarn::verify {
namespace {

namespace fs = std::filesystem;

// The path comes from a build macro, so the tests start the command as a separate process and see
// only what a user sees: exit status, stdout and stderr.
const std::string kBinary = TARN_VERIFY_BINARY;

// Each test gets its own temporary directory holding three folders: one whose objects all verify,
// one with a single bad object, and one with nothing in it. The tests either hand one of these to
// the command or hand over their common parent.
class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::put_records(clean(), testing::all_records());
    testing::put_records(corrupted(), testing::log_records());
    const auto logs = testing::log_records();
    // Writes the second log record's body under the first record's key. This replaces a file
    // instead of adding one, so the folder still holds 11 objects and exactly one fails, which
    // gives the "1 of 11 objects" expected below.
    ASSERT_TRUE(tarn::testing::write_file(corrupted() / logs[0].key, logs[1].json));
    // A folder with no objects fails when given by itself, yet is not counted as a bucket when its
    // parent is given.
    fs::create_directories(empty());
  }

  fs::path clean() const { return dir_ / "clean"; }
  fs::path corrupted() const { return dir_ / "corrupted"; }
  fs::path empty() const { return dir_ / "empty"; }

  // Two tests pass this directory itself and expect exactly the buckets clean and corrupted in it,
  // so another bucket created here by SetUp would change "1 of 2 buckets" and the JSON bucket
  // list.
  tarn::testing::TempDir dir_;
};

// Three statuses are told apart: 0 for a verified directory or the help text, 1 when an object
// fails or there is none to check, and 2 when the arguments or the directory cannot be used.
// Failures found in the data go to stdout and leave stderr empty; with status 2 it is the other
// way round.
TEST_F(Command, ExitStatusesAndReports) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a line (or text) stdout must hold; "" when stdout must be empty
    std::string err;  // likewise for stderr
  };
  const std::string clean_dir = clean().string();
  const std::string corrupted_dir = corrupted().string();
  // A case holds one expected text per stream, so the corrupted folder is run twice, once for the
  // result line and once for the reason. A leading "\n" in a text ties it to the start of a line,
  // and a trailing one to its end.
  const Case cases[] = {
      {{clean_dir}, 0, "\nresult: verified\n", ""},
      {{"--jobs", "0", clean_dir}, 0, "\nresult: verified\n", ""},
      {{"--", clean_dir}, 0, "  logs     2023-11-14  node-1          11       0\n", ""},
      {{corrupted_dir}, 1, "\nresult: FAILED (1 of 11 objects)\n", ""},
      {{corrupted_dir}, 1, ": the key's identifier does not match the record (", ""},
      {{empty().string()}, 1, "\nresult: FAILED (no objects found)\n", ""},
      {{(dir_ / "missing").string()}, 2, "", "cannot open the directory"},
      {{}, 2, "", "give the directory to verify"},
      {{clean_dir, corrupted_dir}, 2, "", "give exactly one directory"},
      {{"--verbose", clean_dir}, 2, "", "unknown option --verbose"},
      {{"--jobs", "many", clean_dir}, 2, "", "--jobs takes a number"},
      {{"--jobs"}, 2, "", "--jobs needs a number"},
      {{"--help"}, 0, "usage: tarn-verify [--json] [--jobs N] DIR\n", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args)
      joined += arg + " ";
    SCOPED_TRACE(joined);
    const tarn::testing::ProcessResult result = tarn::testing::run_process(kBinary, c.args);
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    // An empty expected text needs its own branch: find("") succeeds at position 0 in any output,
    // so the search alone would accept unexpected text.
    if (c.out.empty())
      EXPECT_EQ(result.out, "");
    else
      EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    if (c.err.empty())
      EXPECT_EQ(result.err, "");
    else
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

TEST_F(Command, JsonReportIsOneDocument) {
  const tarn::testing::ProcessResult result =
      tarn::testing::run_process(kBinary, {"--json", corrupted().string()});
  ASSERT_EQ(result.exit_status, 1) << result.err;
  // The report must end with its closing brace and a newline, with no text after it.
  ASSERT_TRUE(result.out.ends_with("}\n"));
  JsonReader reader;
  ASSERT_TRUE(reader.parse(result.out)) << result.out;
  const JsonValue& root = reader.root();
  EXPECT_EQ(reader.text(*reader.find(root, "directory")), corrupted().string());
  EXPECT_EQ(reader.find(root, "verified")->kind, JsonKind::False);
  EXPECT_EQ(reader.find(root, "objects")->unsigned_integer, 11u);
  EXPECT_EQ(reader.find(root, "failed")->unsigned_integer, 1u);
  // Compared as text instead of member by member, so the order of the members and the absence of
  // spaces are fixed too, and a second group would not go unnoticed.
  EXPECT_EQ(
      reader.raw(*reader.find(root, "groups")),
      R"([{"signal":"logs","day":"2023-11-14","collector":"node-1","objects":11,"failed":1}])");
  EXPECT_EQ(reader.raw(*reader.find(root, "failures_by_reason")), R"({"key_id_mismatch":1})");
  // Only one object fails, so the first element is the one SetUp overwrote. Its path is expected
  // to equal the record's key, that is, relative to the directory given.
  const JsonValue& failure = *reader.children(*reader.find(root, "first_failures")).begin();
  EXPECT_EQ(reader.text(*reader.find(failure, "path")), testing::log_records()[0].key);
  EXPECT_EQ(reader.text(*reader.find(failure, "reason")), "key_id_mismatch");
}

// Folders above buckets: a store's root (tenant/bucket), a tenant's folder, and one that holds
// buckets beside entries that are none.
TEST_F(Command, BucketsBelowTheFolderGivenAreVerifiedEachInTurn) {
  // A separate tree, because dir_ already holds buckets directly below it, while this test needs a
  // tenant level in between.
  tarn::testing::TempDir stores;
  const fs::path root = stores.path() / "store";
  // The bucket is named like one of the folders inside a bucket. So t1 holds a metrics/ folder
  // without being a bucket itself, and the case for t1 expects the command to tell the two apart.
  testing::put_records(root / "t1" / "metrics", testing::all_records());
  testing::put_records(root / "t2" / "b", testing::log_records());
  fs::create_directories(root / "t3");  // a tenant without buckets yet
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string store = root.string();
  const std::string all = std::to_string(testing::all_records().size());
  // Bucket names are padded to the longest one: "t1/metrics" has 10 characters and two spaces
  // follow, so "t2/b" is followed by 8 spaces. Renaming a bucket here shifts the column in the
  // other lines as well.
  const Case cases[] = {
      {{store}, 0, ": 2 buckets\n  t1/metrics  " + all + " objects, 0 failed: verified\n", ""},
      {{store}, 0, "  t2/b        11 objects, 0 failed: verified\nresult: verified\n", ""},
      {{(root / "t1").string()},
       0,
       ": 1 bucket\n  metrics  " + all + " objects, 0 failed: verified\n",
       ""},
      // clean, corrupted and an empty folder beside them.
      {{dir_.path().string()},
       1,
       "  corrupted  11 objects, 1 failed: FAILED (1 of 11 objects)\n",
       ""},
      {{dir_.path().string()},
       1,
       "result: FAILED (1 of 2 buckets)\nthe failures of a bucket, one by one:\n  tarn-verify " +
           corrupted().string() + "\n",
       ""},
  };
  for (const Case& c : cases) {
    // The first argument labels the case, so a case needs at least one argument.
    SCOPED_TRACE(c.args[0]);
    const tarn::testing::ProcessResult result = tarn::testing::run_process(kBinary, c.args);
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_EQ(result.err, c.err);
  }

  // A file beside the tenants: which bucket was meant is not known; the buckets are named.
  ASSERT_TRUE(tarn::testing::write_file(root / "notes.txt", "x"));
  // The same folder verified with status 0 above; the one stray file alone turns the answer into
  // status 2 with nothing on stdout.
  const tarn::testing::ProcessResult ambiguous = tarn::testing::run_process(kBinary, {store});
  EXPECT_EQ(ambiguous.exit_status, 2);
  EXPECT_EQ(ambiguous.out, "");
  // The whole message is compared. It names the stray entry and offers one command per bucket; t3
  // is not offered, since it holds no bucket.
  EXPECT_EQ(ambiguous.err,
            "tarn-verify: " + store +
                " is no bucket, and beside the buckets below it lie entries that are none: "
                "notes.txt\ngive the folder of one bucket (the folder that holds metrics/, "
                "trace/ or logs/):\n  tarn-verify " +
                store + "/t1/metrics\n  tarn-verify " + store + "/t2/b\n");
}

TEST_F(Command, JsonReportOfBucketsIsOneDocument) {
  const tarn::testing::ProcessResult result =
      tarn::testing::run_process(kBinary, {"--json", dir_.path().string()});
  ASSERT_EQ(result.exit_status, 1) << result.err;
  JsonReader reader;
  ASSERT_TRUE(reader.parse(result.out)) << result.out;
  const JsonValue& root = reader.root();
  EXPECT_EQ(reader.text(*reader.find(root, "directory")), dir_.path().string());
  EXPECT_EQ(reader.find(root, "verified")->kind, JsonKind::False);
  // Each bucket becomes its name and its failure count in one string, such as "corrupted 1".
  // Comparing the whole vector then checks the order and the number of buckets too, and shows that
  // the empty folder is left out.
  std::vector<std::string> seen;
  for (const JsonValue& bucket : reader.children(*reader.find(root, "buckets"))) {
    const JsonValue& report = *reader.find(bucket, "report");
    seen.push_back(std::string(reader.text(*reader.find(bucket, "bucket"))) + " " +
                   std::to_string(reader.find(report, "failed")->unsigned_integer));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"clean 0", "corrupted 1"}));
}

// --spool: a table of spool directories, each one segment made of real records, damaged or not.
struct SpoolCase {
  std::string name;
  // Appends the segment's bytes (after the magic) for the records.
  std::function<void(std::string&, const std::vector<testing::StoredRecord>&)> fill;
  int status;
  std::string out;  // a line stdout must hold
};

// Signal, key and body are passed on as given, which lets a case pair a key with another record's
// body inside an otherwise well-formed entry.
void put(std::string& out, Signal signal, const std::string& key, const std::string& body) {
  encode_spool_entry(SpoolEntry{signal, StoredObject{key, body}, 1}, out);
}

// Has the signature of SpoolCase::fill, so the table can name it directly. It marks every record
// as a log, so it must be given log records only.
void put_all(std::string& out, const std::vector<testing::StoredRecord>& logs) {
  for (const auto& record : logs)
    put(out, Signal::logs, record.key, record.json);
}

TEST(SpoolCommand, ChecksEveryFrameAndEveryKeyAgainstItsBody) {
  const auto logs = testing::log_records();
  // The cases index records[0] and records[1], so a shorter list has to stop the test here.
  ASSERT_GE(logs.size(), 3u);
  const SpoolCase cases[] = {
      {"intact", put_all, 0, "\nresult: verified\n"},
      {"intact counts", put_all, 0,
       "entries: " + std::to_string(logs.size()) + " (metrics 0, traces 0, logs " +
           std::to_string(logs.size()) + ")"},
      {"a wrong key for its body",
       [](std::string& out, const std::vector<testing::StoredRecord>& records) {
         // The entry is encoded with the mismatched body already in place, so its checksum holds
         // and only the comparison of key and record can find the error.
         put(out, Signal::logs, records[0].key, records[1].json);
       },
       1, ": the key's identifier does not match the record ("},
      {"a signal that is not its key's",
       [](std::string& out, const std::vector<testing::StoredRecord>& records) {
         // Here key and body belong together; only the signal stored beside them is wrong.
         put(out, Signal::metrics, records[0].key, records[0].json);
       },
       1, "the entry's signal is not its key's"},
      {"a bad checksum in the middle",
       [](std::string& out, const std::vector<testing::StoredRecord>& records) {
         put_all(out, records);
         // Flips one bit in the first entry, behind its frame and head. XOR is sure to change the
         // byte, whatever it held. The expected offset 8 is where the damaged entry starts, not
         // where the changed byte lies.
         out[kSegmentMagic.size() + kEntryFrameBytes + kEntryHeadBytes + 3] ^= 1;
       },
       1, "damaged: entry checksum mismatch at offset 8"},
      {"a torn tail",
       [](std::string& out, const std::vector<testing::StoredRecord>& records) {
         put_all(out, records);
         // Cuts into the last entry and leaves those before it whole. Unlike damage in the middle,
         // an incomplete end is reported but keeps status 0.
         out.resize(out.size() - 10);
       },
       0, "torn tail of a segment: never acknowledged"},
      {"a zero-length segment", [](std::string&, const std::vector<testing::StoredRecord>&) {}, 0,
       "segments: 1, entries: 0"},
  };
  for (const SpoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the spool holds just the one segment written below.
    tarn::testing::TempDir dir;
    std::string bytes;
    c.fill(bytes, logs);
    // Nothing is put in front of empty bytes, so the zero-length case writes a file without even
    // the magic.
    if (!bytes.empty())
      bytes.insert(0, kSegmentMagic);
    dir.write(segment_name(1), bytes);
    const auto result = tarn::testing::run_process(kBinary, {"--spool", dir.path().string()});
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace tarn::verify
