// The commands of tarn-bench (main.cpp describes them) and the way they end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/bench/args.hpp"

namespace tarn::bench {

int make_bodies(const Args& args);
int post(const Args& args);
int bulk_write(const Args& args);
int put_objects(const Args& args);

// A usage error: the message on standard error, exit status 2.
int usage(std::string_view what);
// A failure: the message on standard error, exit status 1.
int failure(std::string_view what);

// utime + stime of this process so far, in seconds, as /proc/PID/stat gives them for any process.
double process_cpu_seconds();

// Runs `work(thread, i)` for every task i in [0, tasks), each once, on `threads_wanted` threads
// (thread in [0, threads_wanted)) until done or `max_seconds` passed; returns the wall seconds
// and the CPU seconds of this process over that time.
template <class Work>
std::pair<double, double> timed_threads(uint64_t threads_wanted, std::size_t tasks,
                                        uint64_t max_seconds, Work work) {
  using Clock = std::chrono::steady_clock;
  std::atomic<std::size_t> next{0};
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(max_seconds);
  std::vector<std::thread> threads;
  for (uint64_t thread = 0; thread < threads_wanted; ++thread) {
    threads.emplace_back([&, thread] {
      for (;;) {
        if (Clock::now() >= stop)
          break;
        std::size_t i = next.fetch_add(1);
        if (i >= tasks)
          break;
        work(thread, i);
      }
    });
  }
  for (auto& running : threads)
    running.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, process_cpu_seconds() - cpu_before};
}

}  // namespace tarn::bench
