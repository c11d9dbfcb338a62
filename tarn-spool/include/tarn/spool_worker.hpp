// The spool's own threads: every spool operation (they wait on the disk) runs on one of them, and
// the awaiting coroutine resumes on its own executor once the operation has ended. The event
// loops never wait on the disk.
//
// Two threads: the appender makes appends durable, the reader reads and releases for the
// drainer, so that a read never waits behind an append's fdatasync. Appends that arrive while
// one is being made durable share the next fdatasync (group commit): each append's entries are
// checked and framed on the caller's loop and queued, and the appender writes everything queued
// (up to kGroupCommitBytes) with one write and one sync.
//
// The queue in front of each thread is bounded by its callers: at most one append per export
// request in flight (max_inflight_requests) and the host task; the drainer's reads and releases,
// one at a time. An operation that has started runs to its end, even when its caller was
// cancelled meanwhile (the caller does not wait for it: a disk that hangs holds the spool's
// thread, never a request past its deadline). Until it has ended, the caller's loop has work and
// does not end: at shutdown, as when the worker is destroyed, the operations in progress are
// waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
  explicit SpoolWorker(std::unique_ptr<Spool> spool)
      : spool_(std::move(spool)), appender_(1), reader_(1) {}
  SpoolWorker(const SpoolWorker&) = delete;
  SpoolWorker& operator=(const SpoolWorker&) = delete;
  // Waits for the operations in progress, then ends the threads.
  ~SpoolWorker() { stop(); }

  // Ends the threads once the queued operations have run; later operations are not run.
  void stop() {
    appender_.join();
    reader_.join();
  }

  // Spool::append of one request's entries, made durable together with the appends queued
  // beside it.
  boost::asio::awaitable<Result<void>> append(std::vector<SpoolEntry> entries) {
    Result<EncodedAppend> encoded = spool_->encode(entries);
    if (!encoded)
      co_return unexpected(std::move(encoded).error());
    if (encoded->entries == 0)
      co_return ok();
    std::vector<SpoolEntry>().swap(entries);  // the framed copy is what is written
    auto pending = std::make_shared<PendingAppend>();
    pending->append = std::move(*encoded);
    co_return co_await run(
        appender_, appender_queued_,
        [this, pending] {
          // An earlier operation's commit may already have taken this one.
          while (!pending->outcome)
            commit_queued();
          return std::move(*pending->outcome);
        },
        [this, pending] {
          const std::lock_guard lock(queue_mutex_);
          queue_.push_back(pending);
        });
  }
  // Spool::read on the reader's thread.
  boost::asio::awaitable<Result<DrainBatch>> read(SpoolPosition from, std::size_t max_entries,
                                                  std::size_t max_bytes) {
    return run(
        reader_, reader_queued_,
        [this, from, max_entries, max_bytes] { return spool_->read(from, max_entries, max_bytes); },
        [] {});
  }
  // The same from the oldest entry not released.
  boost::asio::awaitable<Result<DrainBatch>> read(std::size_t max_entries, std::size_t max_bytes) {
    return read(SpoolPosition{}, max_entries, max_bytes);
  }
  // Spool::release on the reader's thread.
  boost::asio::awaitable<Result<void>> release(SpoolPosition upto) {
    return run(
        reader_, reader_queued_, [this, upto] { return spool_->release(upto); }, [] {});
  }

  // Whether the spool holds an object, as of its last change. Read without waiting, from any
  // thread.
  bool holds_objects() const { return spool_->objects_now() > 0; }

  // The spool itself, for what does not wait on the disk (its figures).
  const Spool& spool() const { return *spool_; }

  // One fdatasync covers at most this many bytes of appends (at least one append): an append
  // waits for the sync of little more than the appends in flight beside it (at most
  // max_inflight_requests parts of 4 MiB each, and the host task's), and a segment passes its
  // size by at most this much.
  static constexpr std::size_t kGroupCommitBytes = 16u << 20;

 private:
  struct PendingAppend {
    EncodedAppend append;
    std::optional<Result<void>> outcome;  // set on the appender's thread
  };

  // On the appender's thread: makes the oldest queued appends durable with one call.
  void commit_queued() {
    std::vector<std::shared_ptr<PendingAppend>> group;
    {
      const std::lock_guard lock(queue_mutex_);
      std::size_t bytes = 0;
      while (!queue_.empty() &&
             (group.empty() || bytes + queue_.front()->append.bytes.size() <= kGroupCommitBytes)) {
        bytes += queue_.front()->append.bytes.size();
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<EncodedAppend*> appends;
    appends.reserve(group.size());
    for (const auto& pending : group)
      appends.push_back(&pending->append);
    std::vector<Result<void>> results = spool_->append(appends);
    for (std::size_t i = 0; i < group.size(); ++i) {
      std::string().swap(group[i]->append.bytes);
      group[i]->outcome = std::move(results[i]);
    }
  }

  // Runs `operation` on `thread` and resumes the caller on its own executor with the outcome;
  // `admitted` runs first on the caller's loop, once the operation is sure to run. A caller
  // cancelled meanwhile (its request's deadline, the shutdown) resumes at once with "spool
  // operation abandoned"; the operation still runs to its end on the thread, and its outcome is
  // dropped.
  template <class Operation, class Admitted>
  auto run(boost::asio::thread_pool& thread, const std::shared_ptr<std::atomic<int>>& queued,
           Operation operation, Admitted admitted)
      -> boost::asio::awaitable<decltype(operation())> {
    using Outcome = decltype(operation());
    // Abandoned operations still hold the thread's queue: beyond this many, a new one is
    // refused at once rather than queued without bound behind a disk that hangs.
    if (queued->fetch_add(1, std::memory_order_relaxed) >= kMaxQueued) {
      queued->fetch_sub(1, std::memory_order_relaxed);
      co_return fail("spool busy");
    }
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       std::optional<Outcome>)>;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    admitted();
    // The channel belongs to the caller's loop, which may end as soon as the caller has resumed:
    // the operation keeps that loop running until it has let go of the channel.
    boost::asio::post(thread, [channel, work = boost::asio::make_work_guard(executor), queued,
                               operation = std::move(operation)]() mutable {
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
  std::mutex queue_mutex_;
  std::deque<std::shared_ptr<PendingAppend>> queue_;  // guarded by queue_mutex_
  // Operations posted to each thread and not yet ended; shared with them, as they may outlive
  // their callers.
  std::shared_ptr<std::atomic<int>> appender_queued_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> reader_queued_ = std::make_shared<std::atomic<int>>(0);
  boost::asio::thread_pool appender_;
  boost::asio::thread_pool reader_;
};

}  // namespace tarn
