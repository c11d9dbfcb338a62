// The spool's promises: appends are read back in order and survive a reopen, a segment goes only
// once everything in it was released, a full spool refuses without dropping anything, and the
// directory must be the collector's own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "spool_fixture.hpp"
#include "tarn/spool.hpp"
#include "tarn/spool_worker.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::keys_of;
using testing::spooled_keys;

// Counts the directory entries whose names segment_sequence() accepts as a segment's; whatever
// else lies in the directory is left out, so the tests can compare the count with exact numbers.
std::size_t segment_files(const fs::path& directory) {
  std::size_t count = 0;
  for (const auto& item : fs::directory_iterator(directory))
    count += segment_sequence(item.path().filename().string()) ? 1 : 0;
  return count;
}

// Empties the spool from the front and returns the keys in the order read. Each batch is released
// up to its end before the next read, because a read alone moves nothing and would return the same
// entries again. An empty batch ends the loop; a failed read is reported and ends it too, with the
// keys gathered so far.
std::vector<std::string> drain(Spool& spool, std::size_t per_batch) {
  std::vector<std::string> keys;
  for (;;) {
    auto batch = spool.read(per_batch, 1ull << 30);
    EXPECT_TRUE(batch);
    if (!batch || batch->entries.empty())
      return keys;
    for (const SpoolEntry& e : batch->entries)
      keys.push_back(e.object.key);
    EXPECT_TRUE(spool.release(batch->end));
  }
}

TEST(Spool, ReadsBackInAppendOrderAcrossSegmentsAndRemovesWhatWasReleased) {
  testing::TempDir dir;
  // Segments of 200 bytes are far smaller than what follows: the bodies of the twelve entries
  // alone take 12 * 40 = 480 bytes, so the four appends must spread over several segments.
  SpoolOptions options = testing::options_for((dir / "spool").string(), 1ull << 30, 200);
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool) << spool.error().text();
  ASSERT_TRUE((*spool)->empty());
  for (int first = 0; first < 12; first += 3)
    ASSERT_TRUE((*spool)->append(entries(first, 3)));
  EXPECT_EQ((*spool)->objects(), 12u);
  EXPECT_GT(segment_files(dir / "spool"), 1u);

  // Half, then a release in the middle of a segment, then a reopen: the rest comes again.
  auto batch = (*spool)->read(5, 1ull << 30);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 5u);
  ASSERT_TRUE((*spool)->release(batch->end));
  EXPECT_EQ((*spool)->objects(), 7u);
  // The open spool has to go before the directory is opened again, since a second spool on a
  // directory in use is refused.
  spool->reset();
  spool = Spool::open(options);
  ASSERT_TRUE(spool) << spool.error().text();
  // The segment drained in part is read again whole (its release was not recorded on disk); an
  // object stored twice is rewritten under the same key.
  const std::vector<std::string> rest = drain(**spool, 4);
  // Entries 0 to 4 were released, but 3 and 4 share an append with 5 and may come again after the
  // restart. The count is therefore a lower bound, and the exact comparison is made on the last
  // seven keys, 5 to 11.
  ASSERT_GE(rest.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(rest.end() - 7, rest.end()), keys_of(5, 7));
  EXPECT_TRUE((*spool)->empty());
  EXPECT_EQ((*spool)->bytes(), 0u);
  // Even the segment that was being appended to is removed once everything in it is released.
  EXPECT_EQ(segment_files(dir / "spool"), 0u);

  // Appends go on after the current segment was drained and removed.
  ASSERT_TRUE((*spool)->append(entries(20, 2)));
  EXPECT_EQ(spooled_keys(**spool), keys_of(20, 2));
}

TEST(Spool, TheOldestEntryIsTheFirstNotReleasedAcrossReleasesAndRestarts) {
  testing::TempDir dir;
  std::uint64_t now = 100;
  SpoolOptions options = testing::options_for((dir / "spool").string(), 1ull << 30, 200);
  // The clock is captured by reference, so each step of `now` is what the spool sees at its next
  // append. `now` is declared before the spool and so outlives it.
  options.now_unix_nanos = [&now] { return now; };
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool);
  // Zero stands for an empty spool, which is why the test's clock starts at 100.
  EXPECT_EQ((*spool)->oldest_unix_nanos(), 0u);
  for (int first = 0; first < 9; first += 3, now += 100)
    ASSERT_TRUE((*spool)->append(entries(first, 3)));  // at 100, 200, 300
  EXPECT_EQ((*spool)->oldest_unix_nanos(), 100u);
  auto batch = (*spool)->read(4, 1ull << 30);  // all of the first append, one of the second
  ASSERT_TRUE(batch);
  ASSERT_TRUE((*spool)->release(batch->end));
  // Entries 0 to 3 are gone; the first one left is 4, from the second append, stamped 200.
  EXPECT_EQ((*spool)->oldest_unix_nanos(), 200u);
  spool->reset();
  spool = Spool::open(options);
  ASSERT_TRUE(spool);
  // A segment drained in part is whole again after a restart, its first entry included.
  EXPECT_LE((*spool)->oldest_unix_nanos(), 200u);
  // Rules out the value of an empty spool, which the upper bound above would let through.
  EXPECT_GT((*spool)->oldest_unix_nanos(), 0u);
}

TEST(Spool, AFullSpoolRefusesTheWholeAppendAndKeepsEverythingElse) {
  testing::TempDir dir;
  // The limit has to hold ten entries, and fifteen, but not both together. Keys and bodies of all
  // 25 come to 1465 bytes, so what the spool stores around each entry counts towards the 2000 as
  // well.
  SpoolOptions options = testing::options_for((dir / "spool").string(), 2000, 64ull << 20);
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool);
  ASSERT_TRUE((*spool)->append(entries(0, 10)));
  const std::uint64_t bytes = (*spool)->bytes();
  ASSERT_LT(bytes, 2000u);
  auto refused = (*spool)->append(entries(10, 15));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kSpoolFullText);
  // None of the fifteen was taken, not even those that would still have fitted: the byte count and
  // the keys are as before.
  EXPECT_EQ((*spool)->bytes(), bytes);
  EXPECT_EQ(spooled_keys(**spool), keys_of(0, 10));
  // Room again once drained.
  EXPECT_EQ(drain(**spool, 100), keys_of(0, 10));
  EXPECT_TRUE((*spool)->append(entries(10, 15)));
}

TEST(Spool, RefusesEntriesItCouldNotReadBack) {
  testing::TempDir dir;
  auto spool = Spool::open(testing::options_for((dir / "spool").string()));
  ASSERT_TRUE(spool);
  // The first entry stays valid throughout, so the empty spool at the end shows that one bad entry
  // refuses the whole append.
  std::vector<SpoolEntry> bad = entries(0, 2);
  bad[1].object.key.clear();
  EXPECT_FALSE((*spool)->append(bad));
  // With the key made valid again, the body is the sole reason for the second refusal: it exceeds
  // the record limit by one byte even before the key is added.
  bad[1].object.key = "k";
  bad[1].object.body.assign(kMaxRecordBytes + 1, 'x');
  EXPECT_FALSE((*spool)->append(bad));
  EXPECT_TRUE((*spool)->empty());
}

TEST(Spool, ASecondCollectorOnTheSameDirectoryIsRefused) {
  testing::TempDir dir;
  auto first = Spool::open(testing::options_for((dir / "spool").string()));
  ASSERT_TRUE(first);
  auto second = Spool::open(testing::options_for((dir / "spool").string()));
  ASSERT_FALSE(second);
  // The reason is in the error's cause; `first` must still be alive here, as it is what holds the
  // directory.
  EXPECT_NE(second.error().cause()->text().find("in use"), std::string::npos);
}

// One state of the spool's path before it is opened, and what is expected of it. `name` also
// becomes the test's name, so it has to be a valid identifier part.
struct DirectoryCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;  // makes (or not) dir/"spool"
  std::string detail;                            // part of the refusal's line; empty: accepted
};

class SpoolDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(SpoolDirectory, MustBeTheCollectorsOwnAndClosedToOthers) {
  const DirectoryCase& c = GetParam();
  testing::TempDir dir;
  const fs::path path = dir / "spool";
  c.prepare(path);
  // The check runs before the open because opening creates a missing directory: in the absent case
  // it must accept a path where nothing exists yet.
  const Result<void> checked = check_spool_directory(path.string(), ::geteuid());
  auto opened = Spool::open(testing::options_for(path.string()));
  if (c.detail.empty()) {
    EXPECT_TRUE(checked);
    ASSERT_TRUE(opened) << opened.error().cause()->text();
    struct stat meta {};
    ASSERT_EQ(::stat(path.c_str(), &meta), 0);
    // In this case the spool made the directory itself, so its mode is the spool's choice; in the
    // others the mode was set by `prepare`.
    if (c.name == "absent_is_created")
      EXPECT_EQ(meta.st_mode & 0777, 0700u);
    return;
  }
  ASSERT_FALSE(checked);
  ASSERT_FALSE(opened);
  // The check alone and the open must refuse for the same reason, in a line that begins with the
  // setting and the path. rfind() from position 0 can match at the start alone, so 0 means a
  // prefix.
  for (const Error* e : {&checked.error(), &opened.error()}) {
    ASSERT_NE(e->cause(), nullptr);
    EXPECT_NE(e->cause()->text().find(c.detail), std::string::npos) << e->cause()->text();
    EXPECT_EQ(e->cause()->text().rfind("spool_dir " + path.string(), 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, SpoolDirectory,
    ::testing::Values(DirectoryCase{"absent_is_created", [](const fs::path&) {}, ""},
                      DirectoryCase{"own_0700",
                                    [](const fs::path& p) {
                                      // The mode is set by a separate chmod, here and in the cases
                                      // below, because the umask takes bits away from a newly
                                      // created directory but not from a chmod.
                                      fs::create_directory(p);
                                      ::chmod(p.c_str(), 0700);
                                    },
                                    ""},
                      DirectoryCase{"own_0755",
                                    [](const fs::path& p) {
                                      fs::create_directory(p);
                                      ::chmod(p.c_str(), 0755);
                                    },
                                    ""},
                      DirectoryCase{"group_writable",
                                    [](const fs::path& p) {
                                      fs::create_directory(p);
                                      ::chmod(p.c_str(), 0770);
                                    },
                                    "group or others may write it (mode 0770)"},
                      DirectoryCase{"world_writable_sticky",
                                    [](const fs::path& p) {
                                      // The sticky bit limits who may delete or rename files, not
                                      // who may create them, so it does not make the directory
                                      // acceptable.
                                      fs::create_directory(p);
                                      ::chmod(p.c_str(), 01777);
                                    },
                                    "group or others may write it (mode 1777)"},
                      DirectoryCase{"a_symbolic_link",
                                    [](const fs::path& p) {
                                      // The link's target is a real directory, so the link itself
                                      // is the one thing to object to.
                                      fs::create_directory(p.parent_path() / "real");
                                      fs::create_directory_symlink(p.parent_path() / "real", p);
                                    },
                                    "a symbolic link"},
                      DirectoryCase{"a_file",
                                    [](const fs::path& p) { testing::write_file(p, "x").value(); },
                                    "not a directory"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

TEST(SpoolDirectoryOwner, ADirectoryOfAnotherUserIsRefused) {
  testing::TempDir dir;
  const fs::path path = dir / "spool";
  fs::create_directory(path);
  // Asking on behalf of a different user id gives an owner mismatch without root; the second half,
  // which really changes the owner, needs it and is skipped otherwise.
  const Result<void> checked = check_spool_directory(path.string(), ::geteuid() + 1);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().cause()->text().find("not by the collector's user"), std::string::npos);
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving the directory to another user needs root";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto opened = Spool::open(testing::options_for(path.string()));
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().cause()->text().find("owned by user 65534"), std::string::npos);
}

TEST(SpoolWorker, RunsOperationsOffTheLoopAndResumesOnIt) {
  testing::TempDir dir;
  auto spool = Spool::open(testing::options_for((dir / "spool").string()));
  ASSERT_TRUE(spool);
  // Ownership of the spool passes to the worker; from here on it is reached through the worker
  // alone.
  SpoolWorker worker(std::move(*spool));
  boost::asio::io_context io;
  // io.run() is called on this thread below, so this is where the coroutine has to resume after
  // each operation.
  const auto loop_thread = std::this_thread::get_id();
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        Result<void> appended = co_await worker.append(entries(0, 4));
        EXPECT_TRUE(appended);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        EXPECT_TRUE(worker.holds_objects());
        auto batch = co_await worker.read(10, 1 << 20);
        std::vector<std::string> keys;
        for (const SpoolEntry& e : batch->entries)
          keys.push_back(e.object.key);
        EXPECT_TRUE(co_await worker.release(batch->end));
        EXPECT_FALSE(worker.holds_objects());
        co_return keys;
      },
      boost::asio::use_future);
  // Returns once the coroutine has finished, so the future is ready and get() does not block.
  io.run();
  EXPECT_EQ(done.get(), keys_of(0, 4));
}

// The loop that awaited an operation may end, and its context be destroyed, as soon as the
// caller has resumed: the spool's thread must not still hold anything that belongs to it.
TEST(SpoolWorker, ALoopMayEndAsSoonAsItsCallerHasResumed) {
  testing::TempDir dir;
  auto spool = Spool::open(testing::options_for((dir / "spool").string()));
  ASSERT_TRUE(spool);
  SpoolWorker worker(std::move(*spool));
  // Whether the spool's thread still touches the loop depends on timing, so the test repeats with
  // a new context each round, destroyed right after its single read. The spool is empty, and a
  // read of it succeeds with no entries.
  for (int round = 0; round < 200; ++round) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<bool> {
          co_return (co_await worker.read(1, 1 << 20)).has_value();
        },
        boost::asio::use_future);
    io.run();
    EXPECT_TRUE(done.get());
  }
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// A small tmpfs of its own, unmounted at the end; nothing when mounting is not permitted.
class SmallFileSystem {
 public:
  // The mount point must exist before the mount. A failed mount is not an error here: the test
  // asks mounted() and skips.
  explicit SmallFileSystem(const std::filesystem::path& at) : path_(at) {
    std::filesystem::create_directory(path_);
    mounted_ =
        ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    // A lazy unmount succeeds even while a file on it is still open, as after an assertion that
    // left the test early.
    if (mounted_)
      ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

TEST(SpoolDiskFull, AnAppendThatMeetsAFullDiskLeavesNothingAndTheNextOneWorksOnceThereIsRoom) {
  testing::TempDir dir;
  // Declared after `dir` and before the spool: destruction runs in reverse, so the spool closes
  // its files first, then the disk is unmounted, then the temporary directory goes.
  SmallFileSystem disk(dir / "disk");
  if (!disk.mounted())
    GTEST_SKIP() << "mounting a small tmpfs is not permitted here (needs root): not tested";
  const std::string spool_dir = (dir / "disk" / "spool").string();
  auto spool = Spool::open(testing::options_for(spool_dir));
  ASSERT_TRUE(spool) << spool.error().text();
  ASSERT_TRUE((*spool)->append(entries(0, 3)));
  const std::uint64_t bytes = (*spool)->bytes();

  // Fill the file system to its last byte.
  const std::filesystem::path filler = dir / "disk" / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Whole blocks until one is refused, then single bytes for whatever room is left.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Ten bodies of 20000 bytes, because a small append might still fit in the unused part of a page
  // the segment already occupies.
  std::vector<SpoolEntry> big;
  for (int n = 10; n < 20; ++n)
    big.push_back(testing::entry(n, Signal::logs, 20000));
  auto refused = (*spool)->append(big);
  ASSERT_FALSE(refused);
  // This is the disk's refusal, not the spool's own limit, which is 1 GiB here and nowhere near
  // reached.
  EXPECT_EQ(refused.error().text(), kSpoolWriteFailedText);
  EXPECT_EQ((*spool)->bytes(), bytes);
  EXPECT_EQ(spooled_keys(**spool), keys_of(0, 3));

  // Room again: the next append works, and a restart reads exactly what was acknowledged.
  std::filesystem::remove(filler);
  ASSERT_TRUE((*spool)->append(entries(3, 2)));
  spool->reset();
  spool = Spool::open(testing::options_for(spool_dir));
  ASSERT_TRUE(spool) << spool.error().text();
  // Keys 0 to 4 and none of 10 to 19: the failed append left nothing on disk that a restart would
  // pick up or stumble over before the later entries.
  EXPECT_EQ(spooled_keys(**spool), keys_of(0, 5));
}

}  // namespace
}  // namespace tarn
