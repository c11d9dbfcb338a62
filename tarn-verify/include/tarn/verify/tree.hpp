// Verification of a whole tree of stored objects: the development store's directory of one
// tenant and bucket, or any copy of a bucket, holding one file per object at its key path.
//
// The walk never follows a symbolic link: every directory and file is opened relative to its
// parent with O_NOFOLLOW, and a link anywhere in the tree is a failure to report. Files are read
// with a bound of one byte more than the largest record. One thread walks; a few worker threads
// read and check the files of each directory.
//
// The store's temporary files (names beginning ".devstore-tmp-", left by a write in progress or
// interrupted) are not objects: they are counted as skipped, not checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/verify/object.hpp"

namespace tarn::verify {

struct Progress {
  std::uint64_t files_checked = 0;
  std::uint64_t failed = 0;
  bool done = false;  // the last call, after everything was checked
};

struct TreeOptions {
  // Worker threads that read and check files. 0 checks everything on the walking thread.
  unsigned jobs = 2;
  // Progress is reported on the calling thread once more than this many files were found, at
  // most every 200 ms, and a last time when done (only when it was reported before).
  std::uint64_t progress_after_files = 5000;
  std::function<void(const Progress&)> on_progress;
};

// Objects found and failed in one group: signal, day and collector as the key path names them.
struct GroupCount {
  std::string signal;     // "metrics", "traces", "logs", or "other" for paths under no prefix
  std::string day;        // "YYYY-MM-DD" from the date segments, or "-" when the path has none
  std::string collector;  // the collector segment, or "-"
  std::uint64_t objects = 0;
  std::uint64_t failed = 0;
};

struct FailedPath {
  std::string path;  // relative to the tree's directory, '/'-separated
  Failure failure;
};

struct TreeReport {
  std::uint64_t objects = 0;  // every file and failing entry found, temporary files excepted
  std::uint64_t failed = 0;
  std::uint64_t skipped_temporary = 0;
  std::vector<GroupCount> groups;  // ordered by signal, day, collector
  std::array<std::uint64_t, kReasonCount> failures_by_reason{};
  // The first failures in path order (bytewise), at most kMaxListedFailures.
  std::vector<FailedPath> first_failures;

  // Everything found verified, and something was found. An empty tree does not verify: a
  // verifier pointed at the wrong (or an emptied) directory must not report success.
  bool verified() const { return objects > 0 && failed == 0; }
};

inline constexpr std::size_t kMaxListedFailures = 20;

// Walks `directory` and checks every object in it. Fails only when the directory itself cannot
// be opened or read (missing, not a directory, a symbolic link, no permission); anything wrong
// below it is a failure in the report.
Result<TreeReport> verify_tree(const std::filesystem::path& directory,
                               const TreeOptions& options = {});

// The report as text lines for people: groups, totals, the first failures, the verdict.
std::string render_text(const TreeReport& report, std::string_view directory);
// The report as one JSON document (with a final newline).
std::string render_json(const TreeReport& report, std::string_view directory);

}  // namespace tarn::verify
