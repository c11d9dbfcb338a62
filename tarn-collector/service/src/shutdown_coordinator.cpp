/*
 * Carries out a run's shutdown by counting listeners down. A call to the function from news posts
 * begin to the first loop, where it wakes the coroutines suspended in begun, tells the host task,
 * runs the registered stops and releases the gRPC drain thread. Each listener's callback then
 * lowers the count, and the one that brings it to zero releases the loops. A stop registered after
 * begin has run is not called.
 */
#include "shutdown_coordinator.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::service {

namespace asio = boost::asio;

class ShutdownCoordinator::GrpcDrain {
 public:
  // Throws when the thread cannot be started.
  GrpcDrain(otlp_grpc::Listener& listener, std::function<void()> drained)
      : thread_([this, &listener, drained = std::move(drained)] {
          {
            std::unique_lock lock(mutex_);
            // The predicate covers a begin that comes before this thread waits: the flag is
            // already set, so the notification is not missed.
            told_.wait(lock, [this] { return begun_; });
          }
          listener.shutdown();
          drained();
        }) {}
  ~GrpcDrain() { join(); }

  void begin() noexcept {
    {
      std::lock_guard lock(mutex_);
      begun_ = true;
    }
    told_.notify_one();
  }
  void join() noexcept {
    if (!thread_.joinable())
      return;
    // A thread still waiting for the beginning would never end, so it is told before it is joined.
    begin();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  bool begun_ = false;  // guarded by mutex_
  std::thread thread_;  // last: started once the rest exists
};

ShutdownCoordinator::ShutdownCoordinator(EventLoops& loops, host::ShutdownSender host)
    : loops_(loops),
      host_(std::move(host)),
      news_(loops.first(), asio::steady_timer::time_point::max()) {}

ShutdownCoordinator::~ShutdownCoordinator() {
  join();
}

void ShutdownCoordinator::on_begin(std::function<void()> stop) {
  stops_.push_back(std::move(stop));
}

std::function<void()> ShutdownCoordinator::add_listener() {
  ++listeners_left_;
  return [this] { drained(); };
}

Result<void> ShutdownCoordinator::add_grpc_listener(otlp_grpc::Listener& listener) {
  std::function<void()> drained = add_listener();
  first_waits_for_grpc_.emplace(asio::make_work_guard(loops_.first()));
  try {
    grpc_drain_ = std::make_unique<GrpcDrain>(listener, [this, drained = std::move(drained)] {
      // On the drain's thread: the rest happens on the first loop, which the guard keeps running
      // until then.
      asio::post(loops_.first(), [this, drained] {
        first_waits_for_grpc_.reset();
        drained();
      });
    });
  } catch (const std::system_error&) {
    // Undoes the registration: with one other listener the count went from 1 to 2 and returns to
    // 1, so the loops don't wait for a drain that never runs.
    first_waits_for_grpc_.reset();
    --listeners_left_;
    return fail("cannot start the gRPC listener's drain");
  }
  return ok();
}

asio::awaitable<void> ShutdownCoordinator::begun() {
  // The timer never expires: its wait ends when the beginning cancels it.
  if (!begun_) {
    boost::system::error_code cancelled;
    co_await news_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

void ShutdownCoordinator::begin() {
  if (begun_)
    return;
  // Set before the cancel, which ends only waits already pending: a coroutine that calls begun
  // later sees the flag and returns at once.
  begun_ = true;
  news_.cancel();
  host_.begin_shutdown();
  for (const auto& stop : stops_)
    stop();
  if (grpc_drain_)
    grpc_drain_->begin();
}

std::function<void()> ShutdownCoordinator::news() {
  return [this] { asio::post(loops_.first(), [this] { begin(); }); };
}

void ShutdownCoordinator::drained() {
  if (--listeners_left_ == 0)
    loops_.release();
}

void ShutdownCoordinator::join() noexcept {
  if (grpc_drain_)
    grpc_drain_->join();
}

}  // namespace tarn::service
