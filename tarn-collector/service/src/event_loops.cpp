/*
 * Builds the io_contexts, runs the first on the caller's thread and the others on threads of their
 * own. An orderly end goes through join, which drops the work guards and lets pending work finish.
 * An early exit reaches stop_and_join through the destructor, which abandons that work instead.
 */
#include "event_loops.hpp"

#include <algorithm>
#include <system_error>

namespace tarn::service {
namespace {

void run_loop(boost::asio::io_context& loop) noexcept {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      // The handler that threw is gone (see run_first); the loop goes on with the others.
    }
  }
}

}  // namespace

unsigned EventLoops::per_core() {
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<EventLoops>> EventLoops::start(unsigned count) {
  std::unique_ptr<EventLoops> loops(new EventLoops());
  loops->executors_.push_back(loops->first_.get_executor());
  // A count of 4 adds three loops to the first; 0 or 1 adds none.
  for (unsigned i = 1; i < count; ++i) {
    loops->others_.push_back(std::make_unique<boost::asio::io_context>(1));
    loops->guards_.push_back(boost::asio::make_work_guard(*loops->others_.back()));
    loops->executors_.push_back(loops->others_.back()->get_executor());
  }
  // The threads hold references into others_, so that vector must not change while they run.
  try {
    for (const auto& loop : loops->others_)
      loops->threads_.emplace_back([&loop] { run_loop(*loop); });
  } catch (const std::system_error&) {
    return fail("cannot start the event loops");  // the destructor stops and joins those started
  }
  return loops;
}

EventLoops::~EventLoops() {
  stop_and_join();
}

void EventLoops::run_first() noexcept {
  run_loop(first_);
}

void EventLoops::release() noexcept {
  for (auto& guard : guards_)
    guard.reset();
}

void EventLoops::join() noexcept {
  release();
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
}

void EventLoops::stop_and_join() noexcept {
  // Empty after join, so the destructor then has nothing to stop.
  if (threads_.empty())
    return;
  for (const auto& loop : others_)
    loop->stop();
  join();
}

}  // namespace tarn::service
