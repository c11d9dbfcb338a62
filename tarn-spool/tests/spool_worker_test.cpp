// The spool's threads: appends that arrive together share one sync, a read never waits behind an
// append's sync, and a caller cancelled while the disk hangs resumes at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "spool_fixture.hpp"
#include "tarn/spool.hpp"
#include "tarn/spool_worker.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
using testing::entries;
using testing::keys_of;

// A disk whose syncs hang while the gate is closed; it counts them.
class HangingDisk {
 public:
  int operator()(SpoolCall call) {
    if (call != SpoolCall::sync)
      return 0;
    std::unique_lock lock(mutex_);
    ++syncs_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return 0;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `count` syncs have begun.
  bool wait_for_syncs(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return syncs_ >= count; });
  }
  int syncs() {
    const std::lock_guard lock(mutex_);
    return syncs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int syncs_ = 0;
};

// An operation as a coroutine whose result may be awaited through a future.
template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

class SpoolThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    SpoolOptions options = testing::options_for((dir_ / "spool").string());
    options.fault = [disk = disk_](SpoolCall call) { return (*disk)(call); };
    auto spool = Spool::open(options);
    ASSERT_TRUE(spool) << spool.error().text();
    worker_ = std::make_unique<SpoolWorker>(std::move(*spool));
  }
  void TearDown() override {
    disk_->open();
    worker_.reset();
  }

  std::future<Result<void>> append(int first, int count) {
    return asio::co_spawn(io_, worker_->append(entries(first, count)), asio::use_future);
  }
  // The keys of everything in the spool, read through the worker.
  std::vector<std::string> keys() {
    auto read = asio::co_spawn(io_, held(worker_->read(1'000'000, 1ull << 40)), asio::use_future);
    std::vector<std::string> out;
    if (!run_until(read))
      return out;
    std::optional<Result<DrainBatch>> batch = read.get();
    if (batch && *batch) {
      for (const SpoolEntry& e : (*batch)->entries)
        out.push_back(e.object.key);
    }
    return out;
  }
  // Runs what is ready on the loop.
  std::size_t poll() {
    io_.restart();
    return io_.poll();
  }
  // Runs the loop until `done` is ready (at most 10 s).
  template <class T>
  bool run_until(std::future<T>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testing::TempDir dir_;
  std::shared_ptr<HangingDisk> disk_ = std::make_shared<HangingDisk>();
  std::unique_ptr<SpoolWorker> worker_;
  asio::io_context io_;
};

TEST_F(SpoolThreads, AppendsThatArriveWhileOneIsSyncedShareTheNextSync) {
  disk_->close();
  auto first = append(0, 2);
  poll();
  ASSERT_TRUE(disk_->wait_for_syncs(1));
  // Five more arrive while the first one's sync hangs: each is queued before its caller waits.
  std::vector<std::future<Result<void>>> later;
  for (int i = 0; i < 5; ++i)
    later.push_back(append(2 + 2 * i, 2));
  poll();
  disk_->open();
  ASSERT_TRUE(run_until(first));
  EXPECT_TRUE(first.get());
  for (auto& done : later) {
    ASSERT_TRUE(run_until(done));
    EXPECT_TRUE(done.get());
  }
  EXPECT_EQ(disk_->syncs(), 2);
  EXPECT_EQ(keys(), keys_of(0, 12));
}

TEST_F(SpoolThreads, AReadDoesNotWaitForAnAppendsSync) {
  auto first = append(0, 3);
  ASSERT_TRUE(run_until(first));
  disk_->close();
  auto hanging = append(3, 3);
  poll();
  ASSERT_TRUE(disk_->wait_for_syncs(2));
  auto read = asio::co_spawn(io_, held(worker_->read(100, 1 << 20)), asio::use_future);
  ASSERT_TRUE(run_until(read)) << "the read waited for the append's sync";
  Result<DrainBatch> batch = *read.get();
  ASSERT_TRUE(batch);
  std::vector<std::string> keys;
  for (const SpoolEntry& e : batch->entries)
    keys.push_back(e.object.key);
  EXPECT_EQ(keys, keys_of(0, 3));  // what was durable when it read
  auto release = asio::co_spawn(io_, worker_->release(batch->end), asio::use_future);
  ASSERT_TRUE(run_until(release)) << "the release waited for the append's sync";
  EXPECT_TRUE(release.get());
  disk_->open();
  ASSERT_TRUE(run_until(hanging));
  EXPECT_TRUE(hanging.get());
  EXPECT_EQ(worker_->spool().objects(), 3u);
}

TEST_F(SpoolThreads, ACallerCancelledWhileTheDiskHangsResumesAtOnceAndTheAppendStillEnds) {
  disk_->close();
  asio::cancellation_signal cancel;
  auto abandoned = asio::co_spawn(io_, worker_->append(entries(0, 4)),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  poll();
  ASSERT_TRUE(disk_->wait_for_syncs(1));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(abandoned));
  const Result<void> outcome = abandoned.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "spool operation abandoned");
  // The append in progress keeps the loop from ending until it has let go of it.
  EXPECT_EQ(poll(), 0u);
  EXPECT_FALSE(io_.stopped());
  disk_->open();
  io_.restart();
  io_.run();
  EXPECT_EQ(worker_->spool().objects(), 4u);
}

}  // namespace
}  // namespace tarn
