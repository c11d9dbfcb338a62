// The spool's own thread: every spool operation (they wait on the disk) runs there, one at a
// time, and the awaiting coroutine resumes on its own executor once the operation has ended.
// The event loops never wait on the disk.
//
// The queue in front of the thread is bounded by its callers: at most one operation per export
// request in flight (max_inflight_requests), the host task and the drainer. An operation that
// has started runs to its end, even when its caller was cancelled meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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
  void stop() {
    thread_.join();
  }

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
  template <class Operation>
  auto run(Operation operation) -> boost::asio::awaitable<decltype(operation())> {
    using Outcome = decltype(operation());
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        [this](auto handler, Operation op) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(thread_, [handler = std::move(handler), work = std::move(work),
                                      op = std::move(op)]() mutable {
            Outcome outcome = op();
            auto executor = work.get_executor();
            boost::asio::post(executor, [handler = std::move(handler),
                                         outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          });
        },
        boost::asio::use_awaitable, std::move(operation));
  }

  std::unique_ptr<Spool> spool_;
  std::atomic<std::uint64_t> level_{0};
  boost::asio::thread_pool thread_;
};

}  // namespace tarn
