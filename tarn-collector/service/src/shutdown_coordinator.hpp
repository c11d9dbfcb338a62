// The orderly shutdown of a run, in one place.
//
// It begins at the first SIGINT or SIGTERM (the news posted from the signal thread), or when the
// OTLP listener's serving ends otherwise. Then, once: the host task is told, what was registered
// with `on_begin` is stopped (the drainer), the listeners' serves see `begun` end and drain, and
// the gRPC listener drains on a thread of its own (its calls need the loops, so no loop may wait
// for it). Each listener tells when it has drained; once every one has, the loops beyond the first
// are let go, and the first ends with its own last work.
//
// Everything but the signal's news and the gRPC drain's end runs on the first loop, which runs on
// one thread: the state needs no lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "event_loops.hpp"
#include "tarn/error.hpp"
#include "tarn/host/host_task.hpp"
#include "tarn/otlp_grpc.hpp"

namespace tarn::service {

class ShutdownCoordinator {
 public:
  // `host` is told when the shutdown begins (a run without the host task hands over a sender
  // nobody listens to).
  ShutdownCoordinator(EventLoops& loops, host::ShutdownSender host);
  ShutdownCoordinator(const ShutdownCoordinator&) = delete;
  ShutdownCoordinator& operator=(const ShutdownCoordinator&) = delete;
  // Begins the gRPC listener's drain if nothing did and joins its thread, so that the run never
  // leaves it joinable.
  ~ShutdownCoordinator();

  // Stopped when the shutdown begins.
  void on_begin(std::function<void()> stop);
  // A listener the loops wait for: the callback returned is to be called once, on the first loop,
  // when it has drained.
  std::function<void()> add_listener();
  // The gRPC listener, drained on a thread of its own from the beginning of the shutdown; it
  // counts as a listener, and keeps the first loop running until it has drained. Fails when the
  // thread cannot be started. `listener` must outlive this object.
  Result<void> add_grpc_listener(otlp_grpc::Listener& listener);

  // Ends when the shutdown begins: what the listeners' serves wait on.
  boost::asio::awaitable<void> begun();
  // Begins the shutdown; later calls change nothing.
  void begin();
  // For the signal thread: posts the beginning to the first loop.
  std::function<void()> news();

  // Once the first loop has run out of work: waits for the gRPC drain's thread.
  void join() noexcept;

 private:
  // The gRPC listener's drain thread: it waits to be told, drains the listener, then posts
  // `drained` to the first loop.
  class GrpcDrain;

  void drained();

  EventLoops& loops_;
  host::ShutdownSender host_;
  boost::asio::steady_timer news_;  // waited on by `begun` until the beginning cancels it
  bool begun_ = false;
  std::vector<std::function<void()>> stops_;
  int listeners_left_ = 0;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      first_waits_for_grpc_;
  std::unique_ptr<GrpcDrain> grpc_drain_;
};

}  // namespace tarn::service
