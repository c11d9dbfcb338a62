// The walk of a stored tree: one walking thread hands each directory's files, in batches, to a
// few worker threads that read and check them; each worker keeps its own counts, merged at the
// end.
#include "tarn/verify/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "tarn/record_kind.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::verify {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTemporaryPrefix = ".devstore-tmp-";
// Files of one directory handed to a worker at once.
constexpr std::size_t kBatchFiles = 256;
// The deepest directory an object key has below the tree: trace/v2/YYYY/MM/DD/collector/trace.
constexpr std::size_t kMaxDirectoryDepth = 7;
constexpr auto kProgressInterval = 200ms;

struct GroupKey {
  std::string signal;
  std::string day;
  std::string collector;
  auto operator<=>(const GroupKey&) const = default;
};

// The group of the files in directory `path` (relative, '/'-separated, "" for the top).
GroupKey group_of_directory(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  GroupKey key{"other", "-", "-"};
  if (segments.size() < 2)
    return key;
  const RecordKind* kind =
      record_kind_of_prefix(path.substr(0, segments[0].size() + 1 + segments[1].size()));
  if (kind == nullptr)
    return key;
  key.signal = signal_name(kind->signal);
  if (segments.size() >= 5) {
    key.day.assign(segments[2]).append("-").append(segments[3]).append("-").append(segments[4]);
  }
  if (segments.size() >= 6)
    key.collector = segments[5];
  return key;
}

std::string join(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  if (!directory.empty())
    path.append(directory).push_back('/');
  path.append(name);
  return path;
}

std::string error_text(int error_number) {
  return std::generic_category().message(error_number);
}

// Files checked so far and how many failed, for progress reports.
struct Counters {
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> failed{0};
};

struct Directory {
  UniqueFd fd;
  std::string path;
  GroupKey group;
};

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_REG, DT_LNK, ... or DT_UNKNOWN
};

struct Batch {
  std::shared_ptr<const Directory> directory;
  std::vector<Entry> entries;
};

// One thread's counts.
struct Tally {
  struct Counts {
    std::uint64_t objects = 0;
    std::uint64_t failed = 0;
  };
  std::map<GroupKey, Counts> groups;
  std::uint64_t objects = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped_temporary = 0;
  std::array<std::uint64_t, kReasonCount> reasons{};
  std::vector<FailedPath> first_failures;  // sorted by path, at most kMaxListedFailures

  void count(Counts& group, std::string_view path, const std::optional<Failure>& failure) {
    ++group.objects;
    ++objects;
    if (!failure)
      return;
    ++group.failed;
    ++failed;
    ++reasons[static_cast<std::size_t>(failure->reason)];
    keep_failure(FailedPath{std::string(path), *failure});
  }

  void keep_failure(FailedPath failure) {
    if (first_failures.size() == kMaxListedFailures && !(failure.path < first_failures.back().path))
      return;
    const auto at = std::lower_bound(
        first_failures.begin(), first_failures.end(), failure.path,
        [](const FailedPath& kept, const std::string& path) { return kept.path < path; });
    first_failures.insert(at, std::move(failure));
    if (first_failures.size() > kMaxListedFailures)
      first_failures.pop_back();
  }

  void merge(Tally&& other) {
    for (auto& [key, counts] : other.groups) {
      Counts& mine = groups[key];
      mine.objects += counts.objects;
      mine.failed += counts.failed;
    }
    objects += other.objects;
    failed += other.failed;
    skipped_temporary += other.skipped_temporary;
    for (std::size_t i = 0; i < kReasonCount; ++i)
      reasons[i] += other.reasons[i];
    for (FailedPath& failure : other.first_failures)
      keep_failure(std::move(failure));
  }
};

// A bounded queue of batches between the walking thread and the workers.
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds `batch` unless the queue stays full for `wait`; false then (the batch is kept).
  bool push_for(Batch& batch, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait_for(lock, wait, [&] { return items_.size() < capacity_; }))
      return false;
    items_.push_back(std::move(batch));
    not_empty_.notify_one();
    return true;
  }

  // The next batch; nothing once the queue is closed and empty.
  std::optional<Batch> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty())
      return std::nullopt;
    Batch batch = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return batch;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Batch> items_;  // guarded by mutex_
  bool closed_ = false;      // guarded by mutex_
};

// What checks files: a verifier, a read buffer and counts; one per thread.
class Checker {
 public:
  Checker() : buffer_(std::make_unique<char[]>(kMaxObjectBytes + 1)) {}

  void check(const Batch& batch, Counters& counters) {
    const Directory& directory = *batch.directory;
    Tally::Counts& group = tally_.groups[directory.group];
    const std::uint64_t failed_before = tally_.failed;
    for (const Entry& entry : batch.entries) {
      const std::string path = join(directory.path, entry.name);
      tally_.count(group, path, check_file(directory, entry, path));
    }
    counters.checked.fetch_add(batch.entries.size(), std::memory_order_relaxed);
    counters.failed.fetch_add(tally_.failed - failed_before, std::memory_order_relaxed);
  }

  Tally& tally() { return tally_; }

 private:
  std::optional<Failure> check_file(const Directory& directory, const Entry& entry,
                                    std::string_view path) {
    if (entry.type == DT_LNK)
      return Failure{Reason::SymbolicLink, {}};
    if (entry.type != DT_REG && entry.type != DT_UNKNOWN)
      return Failure{Reason::NotRegularFile, {}};
    const std::optional<KeyPath> key = parse_key_path(path);
    if (!key)
      return Failure{Reason::NotAnObjectKey, {}};

    // O_NONBLOCK: a FIFO put in place of the file since the listing must not stall the open.
    UniqueFd fd(::openat(directory.fd.get(), entry.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP)
        return Failure{Reason::SymbolicLink, {}};
      return Failure{Reason::Unreadable, error_text(errno)};
    }
    // The listing said what the entry is; only when it did not is it asked here. (A regular
    // file replaced since the listing by a directory or FIFO fails the read below.)
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return Failure{Reason::Unreadable, error_text(errno)};
      if (!S_ISREG(st.st_mode))
        return Failure{Reason::NotRegularFile, {}};
    }
    // Read at most one byte more than a record may have. A short read of a regular file is its
    // end, which saves the read that would return 0.
    std::size_t length = 0;
    while (length <= kMaxObjectBytes) {
      const std::size_t wanted = kMaxObjectBytes + 1 - length;
      const ssize_t n = ::read(fd.get(), buffer_.get() + length, wanted);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EISDIR || errno == EAGAIN)
          return Failure{Reason::NotRegularFile, "changed since the listing"};
        return Failure{Reason::Unreadable, error_text(errno)};
      }
      length += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < wanted)
        break;
    }
    if (length > kMaxObjectBytes)
      return Failure{Reason::TooLarge, "more than " + std::to_string(kMaxObjectBytes) + " bytes"};
    return verifier_.verify(*key, std::string_view(buffer_.get(), length));
  }

  ObjectVerifier verifier_;
  std::unique_ptr<char[]> buffer_;
  Tally tally_;
};

class Walk {
 public:
  Walk(const TreeOptions& options, BatchQueue* queue, Checker& inline_checker, Counters& counters)
      : options_(options), queue_(queue), inline_checker_(inline_checker), counters_(counters) {}

  // Lists `directory`, hands its files on and walks its subdirectories. False when the
  // directory could not be listed (in full); what was listed is still checked.
  bool walk_directory(const std::shared_ptr<const Directory>& directory, std::size_t depth) {
    std::vector<std::string> subdirectories;
    Batch batch{directory, {}};
    bool listed = true;
    // getdents64 on the directory's own descriptor: no second descriptor and no stream.
    alignas(dirent64) char buffer[32768];
    for (;;) {
      const ssize_t n = ::getdents64(directory->fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        listing_error_ = errno;
        listed = false;
        break;
      }
      if (n == 0)
        break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
          continue;
        const unsigned char type = entry->d_type != DT_UNKNOWN
                                       ? entry->d_type
                                       : type_of(directory->fd.get(), entry->d_name);
        if (type == DT_DIR) {
          subdirectories.emplace_back(name);
          continue;
        }
        if (type == DT_REG && name.starts_with(kTemporaryPrefix)) {
          ++walker_tally_.skipped_temporary;
          continue;
        }
        batch.entries.push_back(Entry{std::string(name), type});
        ++found_;
        if (batch.entries.size() == kBatchFiles) {
          submit(batch);
          batch = Batch{directory, {}};
        }
      }
    }
    if (!batch.entries.empty())
      submit(batch);

    for (const std::string& name : subdirectories) {
      const std::string path = join(directory->path, name);
      if (depth + 1 > kMaxDirectoryDepth) {
        fail_directory(path, Failure{Reason::NotAnObjectKey,
                                     "a directory deeper than any object key (not entered)"});
        continue;
      }
      auto child = std::make_shared<Directory>();
      child->fd = UniqueFd(::openat(directory->fd.get(), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child->fd) {
        const int error = errno;
        fail_directory(path, error == ELOOP ? Failure{Reason::SymbolicLink, {}}
                                            : Failure{Reason::Unreadable, error_text(error)});
        continue;
      }
      child->path = path;
      child->group = group_of_directory(path);
      if (!walk_directory(child, depth + 1)) {
        fail_directory(path, Failure{Reason::Unreadable,
                                     "cannot list the directory: " + error_text(listing_error_)});
      }
    }
    return listed;
  }

  // Reports progress when due.
  void progress(bool done) {
    if (!options_.on_progress || found_ <= options_.progress_after_files)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (!done && now - last_progress_ < kProgressInterval)
      return;
    last_progress_ = now;
    options_.on_progress(Progress{counters_.checked.load(std::memory_order_relaxed),
                                  counters_.failed.load(std::memory_order_relaxed), done});
  }

  int listing_error() const { return listing_error_; }
  Tally& walker_tally() { return walker_tally_; }

 private:
  static unsigned char type_of(int directory_fd, const char* name) {
    struct stat st {};
    if (::fstatat(directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return DT_UNKNOWN;  // the worker's open tells what it is
    if (S_ISDIR(st.st_mode))
      return DT_DIR;
    if (S_ISREG(st.st_mode))
      return DT_REG;
    if (S_ISLNK(st.st_mode))
      return DT_LNK;
    return DT_FIFO;  // any other kind: not a regular file
  }

  void submit(Batch& batch) {
    if (queue_ == nullptr) {
      inline_checker_.check(batch, counters_);
      progress(false);
      return;
    }
    while (!queue_->push_for(batch, kProgressInterval))
      progress(false);
    progress(false);
  }

  void fail_directory(const std::string& path, Failure failure) {
    Tally::Counts& group = walker_tally_.groups[group_of_directory(path)];
    walker_tally_.count(group, path, failure);
  }

  const TreeOptions& options_;
  BatchQueue* queue_;  // null: check on this thread with inline_checker_
  Checker& inline_checker_;
  Counters& counters_;
  Tally walker_tally_;
  std::uint64_t found_ = 0;
  int listing_error_ = 0;
  std::chrono::steady_clock::time_point last_progress_{};
};

TreeReport report_of(Tally&& tally) {
  TreeReport report;
  report.objects = tally.objects;
  report.failed = tally.failed;
  report.skipped_temporary = tally.skipped_temporary;
  report.failures_by_reason = tally.reasons;
  report.first_failures = std::move(tally.first_failures);
  for (auto& [key, counts] : tally.groups) {
    if (counts.objects == 0)
      continue;
    report.groups.push_back(
        GroupCount{key.signal, key.day, key.collector, counts.objects, counts.failed});
  }
  return report;
}

}  // namespace

Result<TreeReport> verify_tree(const std::filesystem::path& directory, const TreeOptions& options) {
  auto root = std::make_shared<Directory>();
  root->fd = UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root->fd) {
    const int error = errno;
    struct stat st {};
    if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail("a symbolic link (not followed); give the directory itself");
    return unexpected(os_error("cannot open the directory", error));
  }
  root->group = group_of_directory("");

  Counters counters;
  Checker walker_checker;
  std::vector<std::unique_ptr<Checker>> checkers;
  std::vector<std::thread> workers;
  BatchQueue queue(2 * std::max(1u, options.jobs) + 2);
  for (unsigned i = 0; i < options.jobs; ++i) {
    auto checker = std::make_unique<Checker>();
    try {
      workers.emplace_back([&queue, &counters, c = checker.get()] {
        while (std::optional<Batch> batch = queue.pop())
          c->check(*batch, counters);
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; with none, the walking thread checks everything itself
    }
    checkers.push_back(std::move(checker));
  }

  Walk walk(options, workers.empty() ? nullptr : &queue, walker_checker, counters);
  const bool listed = walk.walk_directory(root, 0);
  queue.close();
  for (std::thread& worker : workers)
    worker.join();
  walk.progress(true);
  if (!listed)
    return unexpected(os_error("cannot list the directory", walk.listing_error()));

  Tally total = std::move(walk.walker_tally());
  total.merge(std::move(walker_checker.tally()));
  for (auto& checker : checkers)
    total.merge(std::move(checker->tally()));
  return report_of(std::move(total));
}

}  // namespace tarn::verify
