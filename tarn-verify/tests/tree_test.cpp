// Whole trees: counts per signal, day and collector; what the walk meets besides objects (links,
// FIFOs, oversized and misplaced files, deep directories, the store's temporary files); the
// bounded list of first failures; the directory itself; the rendered reports.
#include "tarn/verify/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "stored_records.hpp"
#include "tarn/testing.hpp"

namespace tarn::verify {
namespace {

namespace fs = std::filesystem;
using testing::StoredRecord;

// Flattens the groups into a map from "signal day collector" to the pair (objects, failed), such
// as "metrics 2023-11-14 node-1" to (11, 0). Two groups with the same three names would not be
// added up: the later one overwrites the earlier.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts_of(const TreeReport& report) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
  for (const GroupCount& group : report.groups)
    counts[group.signal + " " + group.day + " " + group.collector] = {group.objects, group.failed};
  return counts;
}

// `key` without its last `levels` segments.
std::string parent_of(const std::string& key, int levels) {
  // With 2 levels, "a/b/c/d.json" becomes "a/b": each pass cuts at the last slash and drops the
  // slash too. The key must hold at least `levels` slashes, since rfind would otherwise give npos
  // and resize would throw.
  std::string path = key;
  for (int i = 0; i < levels; ++i)
    path.resize(path.rfind('/'));
  return path;
}

// A walk that fails is recorded as a test failure, but the caller still gets an empty report and
// runs on, so its own checks may fail as well.
TreeReport verified_tree(const fs::path& root, unsigned jobs = 2) {
  TreeOptions options;
  options.jobs = jobs;
  Result<TreeReport> report = verify_tree(root, options);
  EXPECT_TRUE(report) << report.error().text();
  return report ? *report : TreeReport{};
}

// Each test gets its own directory with a freshly written store. The walked tree is the
// subdirectory "bucket", which leaves room beside it for files the walk must not count.
class StoredTree : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = testing::all_records();
    // The second collector adds metric points and log records but no spans, so groups of two
    // signals differ by collector alone.
    for (auto more : {testing::metric_records("node-2"), testing::log_records("node-2")})
      records_.insert(records_.end(), more.begin(), more.end());
    testing::put_records(root(), records_);
  }

  fs::path root() const { return dir_ / "bucket"; }

  const StoredRecord& record_with(std::string_view marker) const {
    // Returns the first record whose key holds the marker anywhere. Without a match the test
    // fails, yet a valid reference is still needed, hence the first record. The reference points
    // into records_, so it outlives changes to the files.
    for (const StoredRecord& record : records_) {
      if (record.key.find(marker) != std::string::npos)
        return record;
    }
    ADD_FAILURE() << "no key holds " << marker;
    return records_.front();
  }

  tarn::testing::TempDir dir_;
  std::vector<StoredRecord> records_;
};

TEST_F(StoredTree, RecordsOfTheCollectorVerifyWithCountsPerGroup) {
  // The figures must not depend on the number of jobs, and 0 must be accepted as well.
  for (unsigned jobs : {0u, 1u, 3u}) {
    SCOPED_TRACE(jobs);
    const TreeReport report = verified_tree(root(), jobs);
    EXPECT_TRUE(report.verified());
    EXPECT_EQ(report.objects, records_.size());
    EXPECT_EQ(report.failed, 0u);
    EXPECT_TRUE(report.first_failures.empty());
    // The lookups use at(), which throws for an absent group, where operator[] would quietly
    // insert a pair of zeros.
    const auto counts = counts_of(report);
    using Count = std::pair<std::uint64_t, std::uint64_t>;
    // Metric points of 2023-11-14 per collector: the gauge, histogram, exponential histogram and
    // summary points; the sum point is of 2024-03-05, the bare point of 1970-01-01. Spans file
    // by their end; log records by their time.
    EXPECT_EQ(counts.at("metrics 2023-11-14 node-1"), Count(11, 0));
    EXPECT_EQ(counts.at("metrics 2023-11-14 node-2"), Count(11, 0));
    EXPECT_EQ(counts.at("metrics 2024-03-05 node-1"), Count(1, 0));
    EXPECT_EQ(counts.at("metrics 1970-01-01 node-2"), Count(1, 0));
    EXPECT_EQ(counts.at("traces 2023-11-14 node-1"), Count(1, 0));
    EXPECT_EQ(counts.at("traces 2024-03-05 node-1"), Count(1, 0));
    EXPECT_EQ(counts.at("traces 1970-01-01 node-1"), Count(1, 0));
    EXPECT_EQ(counts.at("logs 2023-11-14 node-1"), Count(11, 0));
    // Eight groups are named above, so the total allows exactly three more and catches a group
    // that should not exist.
    EXPECT_EQ(counts.size(), 11u);
  }
}

TEST_F(StoredTree, WhatTheWalkMeetsBesidesObjectsIsReported) {
  const StoredRecord& log = record_with("logs/v2/2023/11/14/node-1/");
  const StoredRecord& span = record_with("trace/v2/2024/03/05/");
  // This lies outside the walked root and survives the rebuild before each case. The copy is
  // identical to the stored object, so only the link itself can be the reason for a failure.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(tarn::testing::write_file(elsewhere / "copy.json", log.json));

  struct Case {
    const char* name;
    std::function<std::string()> change;  // changes the tree; returns the failing path
    Reason reason;
  };
  const Case cases[] = {
      {"an object replaced by a link to its copy",
       [&] {
         // The object has to go first, because create_symlink fails when the name is taken.
         fs::remove(root() / log.key);
         fs::create_symlink(elsewhere / "copy.json", root() / log.key);
         return log.key;
       },
       Reason::SymbolicLink},
      {"a collector directory replaced by a link",
       [&] {
         // Two segments fewer than the span's key leave the collector directory. The link counts
         // as one failure under its own path, however many objects lie behind it.
         const std::string collector = parent_of(span.key, 2);
         fs::copy(root() / collector, elsewhere / "collector", fs::copy_options::recursive);
         fs::remove_all(root() / collector);
         fs::create_symlink(elsewhere / "collector", root() / collector);
         return collector;
       },
       Reason::SymbolicLink},
      {"a FIFO at an object's key",
       [&] {
         const std::string key = "logs/v2/2023/11/14/node-1/fifo.json";
         // Opening a FIFO for reading normally blocks until a writer comes, so this case also
         // shows that the walk does not hang on one.
         EXPECT_EQ(::mkfifo((root() / key).c_str(), 0600), 0);
         return key;
       },
       Reason::NotRegularFile},
      {"a file larger than any record",
       [&] {
         // Spaces after a JSON document leave it valid, so the size is all that is wrong: it
         // exceeds the limit by the length of the original text.
         EXPECT_TRUE(tarn::testing::write_file(root() / log.key,
                                               log.json + std::string(kMaxObjectBytes, ' ')));
         return log.key;
       },
       Reason::TooLarge},
      {"a file that is no object key",
       [&] {
         EXPECT_TRUE(tarn::testing::write_file(root() / "metrics/v3/README", "notes"));
         return std::string("metrics/v3/README");
       },
       Reason::NotAnObjectKey},
      {"a directory below the deepest key",
       [&] {
         // The new directory sits beside the span objects, where files belong. Only the upper of
         // the two directories is expected in the report, not the one inside it.
         const std::string deep = parent_of(span.key, 1) + "/deeper";
         fs::create_directories(root() / deep / "and-deeper");
         return deep;
       },
       Reason::NotAnObjectKey},
      {"a renamed object",
       [&] {
         // Only the last segment changes, as from "x/y/id.json" to "x/y/renamed.json". Directory,
         // date and content still agree, which leaves the name as the one mismatch.
         const std::string renamed = log.key.substr(0, log.key.rfind('/') + 1) + "renamed.json";
         fs::rename(root() / log.key, root() / renamed);
         return renamed;
       },
       Reason::KeyIdMismatch},
      {"an object moved to another day",
       [&] {
         // The file name and content stay as they were, and only the day in the path moves from 14
         // to 15. The target directory must exist before the rename.
         const std::string moved =
             "logs/v2/2023/11/15/node-1/" + log.key.substr(log.key.rfind('/') + 1);
         fs::create_directories((root() / moved).parent_path());
         fs::rename(root() / log.key, root() / moved);
         return moved;
       },
       Reason::KeyDateMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an intact tree. Otherwise the changes would add up and the count of
    // exactly one failure would not hold. remove_all deletes links without following them, so the
    // copies elsewhere remain.
    fs::remove_all(root());
    testing::put_records(root(), records_);
    const std::string path = c.change();
    const TreeReport report = verified_tree(root());
    EXPECT_FALSE(report.verified());
    EXPECT_EQ(report.failed, 1u);
    ASSERT_EQ(report.first_failures.size(), 1u);
    EXPECT_EQ(report.first_failures[0].path, path);
    EXPECT_EQ(reason_word(report.first_failures[0].failure.reason), reason_word(c.reason))
        << report.first_failures[0].failure.detail;
    EXPECT_EQ(report.failures_by_reason[static_cast<std::size_t>(c.reason)], 1u);
  }
}

TEST_F(StoredTree, TheStoresTemporaryFilesAreSkipped) {
  const StoredRecord& log = record_with("logs/v2/");
  const fs::path directory = (root() / log.key).parent_path();
  // The text breaks off in the middle of a string, so it would fail if it were checked as a
  // record. It must be counted apart from the objects.
  ASSERT_TRUE(tarn::testing::write_file(directory / ".devstore-tmp-0123456789abcdef", "{\"par"));
  const TreeReport report = verified_tree(root());
  EXPECT_TRUE(report.verified());
  EXPECT_EQ(report.objects, records_.size());
  EXPECT_EQ(report.skipped_temporary, 1u);
}

TEST_F(StoredTree, UnreadableFilesAndDirectoriesAreFailures) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind root";
  const StoredRecord& log = record_with("logs/v2/");
  const StoredRecord& span = record_with("trace/v2/2024/03/05/");
  fs::permissions(root() / log.key, fs::perms::none);
  const fs::path trace_directory = (root() / span.key).parent_path();
  // The directory cannot be listed now, so it counts as a single failure whatever it holds. With
  // the unreadable log object that makes two.
  fs::permissions(trace_directory, fs::perms::none);
  const TreeReport report = verified_tree(root());
  // Without its permissions the directory could not be emptied when the test's files are removed.
  // The log file can stay as it is, since deleting a file depends on the rights of its directory.
  fs::permissions(trace_directory, fs::perms::owner_all);
  EXPECT_EQ(report.failed, 2u);
  EXPECT_EQ(report.failures_by_reason[static_cast<std::size_t>(Reason::Unreadable)], 2u);
}

TEST_F(StoredTree, TheFirstTwentyFailuresAreListedInPathOrder) {
  // Thirty objects with one byte changed each, in several directories.
  std::vector<std::string> corrupted;
  for (const StoredRecord& record : records_) {
    if (corrupted.size() == 30)
      break;
    if (record.key.starts_with("trace/"))
      continue;  // a span's text holds no hash of itself
    std::string changed = record.json;
    // Flipping the lowest bit keeps the length and alters one character, for example '4' (0x34) to
    // '5' (0x35).
    changed[changed.size() / 2] ^= 0x01;
    ASSERT_TRUE(tarn::testing::write_file(root() / record.key, changed));
    corrupted.push_back(record.key);
  }
  ASSERT_EQ(corrupted.size(), 30u);
  // All thirty paths are sorted before the cut. Cutting first would keep the earliest corrupted
  // records instead of the smallest paths.
  std::sort(corrupted.begin(), corrupted.end());
  corrupted.resize(kMaxListedFailures);
  for (unsigned jobs : {0u, 1u, 3u}) {
    SCOPED_TRACE(jobs);
    const TreeReport report = verified_tree(root(), jobs);
    // The limit applies to the list alone: the count still covers all thirty.
    EXPECT_EQ(report.failed, 30u);
    EXPECT_EQ(report.objects, records_.size());
    std::vector<std::string> listed;
    for (const FailedPath& failed : report.first_failures)
      listed.push_back(failed.path);
    EXPECT_EQ(listed, corrupted);
  }
}

TEST(TreeRoot, AnEmptyTreeDoesNotVerify) {
  tarn::testing::TempDir dir;
  // Directories without a file give neither objects nor failures, and a run that checked nothing
  // must not pass as verified.
  fs::create_directories(dir / "metrics/v3/2024/03/07");
  const TreeReport report = verified_tree(dir.path());
  EXPECT_EQ(report.objects, 0u);
  EXPECT_FALSE(report.verified());
}

TEST(TreeRoot, ADirectoryThatCannotBeWalkedIsAnError) {
  tarn::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(tarn::testing::write_file(dir / "file", "x"));
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "cannot open the directory: No such file or directory"},
      {"link", "a symbolic link (not followed); give the directory itself"},
      {"file", "cannot open the directory: Not a directory"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    const Result<TreeReport> report = verify_tree(dir / name);
    // An unexpected success becomes the text "<walked>", so it shows up as a plain mismatch and
    // error() is not called on a good result.
    EXPECT_EQ(report ? std::string("<walked>") : report.error().text(), error);
  }
}

TEST(TreeProgress, ReportsCheckedFilesAndALastCall) {
  tarn::testing::TempDir dir;
  testing::put_records(dir.path(), testing::log_records());
  std::vector<Progress> calls;
  TreeOptions options;
  // With a threshold of 0 even this small tree reports progress. Only the last call is checked, as
  // the number of calls before it is left open.
  options.progress_after_files = 0;
  options.on_progress = [&](const Progress& progress) { calls.push_back(progress); };
  ASSERT_TRUE(verify_tree(dir.path(), options));
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().done);
  EXPECT_EQ(calls.back().files_checked, testing::log_records().size());
  EXPECT_EQ(calls.back().failed, 0u);

  calls.clear();
  // The tree has fewer files than this, so not even the closing call is made.
  options.progress_after_files = 1000;
  ASSERT_TRUE(verify_tree(dir.path(), options));
  EXPECT_TRUE(calls.empty());
}

TEST(TreeReportText, NamesAreShownSafelyInBothForms) {
  TreeReport report;
  report.objects = 3;
  report.failed = 1;
  report.groups.push_back(GroupCount{"other", "-", "-", 3, 1});
  report.failures_by_reason[static_cast<std::size_t>(Reason::NotAnObjectKey)] = 1;
  // The name holds an ESC byte, which starts a terminal colour sequence, and 0xff, which cannot
  // occur in UTF-8.
  report.first_failures.push_back(
      FailedPath{"bad\x1b[31mname\xff", Failure{Reason::NotAnObjectKey, ""}});

  const std::string text = render_text(report, "/store");
  // In the text form ESC becomes the four visible characters \x1b, and 0xff becomes U+FFFD (ef bf
  // bd). The empty detail adds nothing after the reason.
  EXPECT_NE(text.find("bad\\x1b[31mname\xef\xbf\xbd: not an object key\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("failures by reason: not_an_object_key 1\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("result: FAILED (1 of 3 objects)\n")) << text;

  const std::string json = render_json(report, "/store");
  JsonReader reader;
  ASSERT_TRUE(reader.parse(json)) << json;
  EXPECT_EQ(reader.find(reader.root(), "verified")->kind, JsonKind::False);
  const JsonValue* failures = reader.find(reader.root(), "first_failures");
  ASSERT_EQ(failures->size, 1u);
  const JsonValue& first = *reader.children(*failures).begin();
  // Reading the JSON back gives the real ESC byte again, so that form loses only the invalid byte.
  EXPECT_EQ(reader.text(*reader.find(first, "path")), "bad\x1b[31mname\xef\xbf\xbd");
  EXPECT_EQ(reader.text(*reader.find(first, "reason")), "not_an_object_key");
}

}  // namespace
}  // namespace tarn::verify
