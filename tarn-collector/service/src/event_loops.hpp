// The service's event loops: one per core, each run by one thread. A connection stays on the loop
// it was handed to, so it needs no strand, and no thread is woken for work another already does.
//
// The first loop is run by the service's own thread (`run_first`); it also runs the listeners'
// accept loops, the shutdown, the host task, the drainer and the token lock. The others are run
// by threads started with the object and kept running by work guards until `release`: their
// connections and handlers may still have work until every listener has drained.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tarn/error.hpp"

namespace tarn::service {

class EventLoops {
 public:
  // `count` loops (at least one); their threads, beyond the first, start at once. Fails when a
  // thread cannot be started (those started are stopped and joined).
  static Result<std::unique_ptr<EventLoops>> start(unsigned count);
  // One per core.
  static unsigned per_core();

  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // A run that leaves without `join` stops the loops and joins their threads: no thread is ever
  // left joinable.
  ~EventLoops();

  boost::asio::io_context& first() { return first_; }
  // Every loop's executor, the first first: where connections and handlers are spread.
  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

  // Runs the first loop until its work ends. Every request's work is a coroutine whose exception
  // ends that request; should a plain handler throw all the same, asio lets run() go on after
  // it, so the exception ends that handler alone and the loop, its thread and the process go on.
  void run_first() noexcept;
  // The loops beyond the first may end once their work is done. Idempotent.
  void release() noexcept;
  // Releases the loops and waits for their threads to end.
  void join() noexcept;

 private:
  EventLoops() : first_(1) {}
  void stop_and_join() noexcept;

  boost::asio::io_context first_;
  std::vector<std::unique_ptr<boost::asio::io_context>> others_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<boost::asio::any_io_executor> executors_;
  std::vector<std::thread> threads_;
};

}  // namespace tarn::service
