// The spool's own thread: every spool operation (they wait on the disk) runs there, one at a
// time, and the awaiting coroutine resumes on its own executor once the operation has ended.
// The event loops never wait on the disk.
//
// The queue in front of the thread is bounded by its callers: at most one operation per export
// request in flight (max_inflight_requests), the host task and the drainer. An operation that
// has started runs to its end, even when its caller was cancelled meanwhile (the caller does not
// wait for it: a disk that hangs holds the spool's thread, never a request past its deadline).
// Until it has ended, the caller's loop has work and does not end: at shutdown, as when the
// worker is destroyed, the operation in progress is waited for.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn/spool.hpp"

namespace tarn {

class SpoolWorker {
 public:
  explicit SpoolWorker(std::unique_ptr<Spool> spool) : spool_(std::move(spool)), thread_(1) {
    level_.store(spool_->objects(), std::memory_order_relaxed);
  }
  SpoolWorker(const SpoolWorker&) = delete;
  SpoolWorker& operator=(const SpoolWorker&) = delete;
  // Waits for the operation in progress, then ends the thread.
  ~SpoolWorker() { stop(); }

  // Ends the thread once the queued operations have run; later operations are not run.
  void stop() { thread_.join(); }

  // Spool::append on the spool's thread.
  boost::asio::awaitable<Result<void>> append(std::vector<SpoolEntry> entries) {
    return run([this, entries = std::move(entries)] {
      Result<void> appended = spool_->append(entries);
      level_.store(spool_->objects(), std::memory_order_relaxed);
      return appended;
    });
  }
  // Spool::read on the spool's thread.
  boost::asio::awaitable<Result<DrainBatch>> read(std::size_t max_entries, std::size_t max_bytes) {
    return run([this, max_entries, max_bytes] { return spool_->read(max_entries, max_bytes); });
  }
  // Spool::release on the spool's thread.
  boost::asio::awaitable<Result<void>> release(SpoolPosition upto) {
    return run([this, upto] {
      Result<void> released = spool_->release(upto);
      level_.store(spool_->objects(), std::memory_order_relaxed);
      return released;
    });
  }

  // Whether the spool holds an object, as of the last operation that changed it. Read without
  // waiting, from any thread.
  bool holds_objects() const { return level_.load(std::memory_order_relaxed) > 0; }

  // The spool itself, for what does not wait on the disk (its figures).
  const Spool& spool() const { return *spool_; }

 private:
  // Runs `operation` on the spool's thread and resumes the caller on its own executor with the
  // outcome. A caller cancelled meanwhile (its request's deadline, the shutdown) resumes at once
  // with "spool operation abandoned"; the operation still runs to its end on the thread, and its
  // outcome is dropped.
  template <class Operation>
  auto run(Operation operation) -> boost::asio::awaitable<decltype(operation())> {
    using Outcome = decltype(operation());
    // Abandoned operations still hold the thread's queue: beyond this many, a new one is
    // refused at once rather than queued without bound behind a disk that hangs.
    if (queued_->fetch_add(1, std::memory_order_relaxed) >= kMaxQueued) {
      queued_->fetch_sub(1, std::memory_order_relaxed);
      co_return fail("spool busy");
    }
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       std::optional<Outcome>)>;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    // The channel belongs to the caller's loop, which may end as soon as the caller has resumed:
    // the operation keeps that loop running until it has let go of the channel.
    boost::asio::post(thread_, [channel, work = boost::asio::make_work_guard(executor),
                                queued = queued_, operation = std::move(operation)]() mutable {
      std::optional<Outcome> outcome(operation());
      queued->fetch_sub(1, std::memory_order_relaxed);
      channel->try_send(boost::system::error_code(), std::move(outcome));
      channel.reset();
      work.reset();
    });
    auto [error, outcome] =
        co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error || !outcome)
      co_return fail("spool operation abandoned");
    co_return std::move(*outcome);
  }

  static constexpr int kMaxQueued = 64;

  std::unique_ptr<Spool> spool_;
  std::atomic<std::uint64_t> level_{0};
  // Operations posted and not yet ended; shared with them, as they may outlive their callers.
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
  boost::asio::thread_pool thread_;
};

}  // namespace tarn
