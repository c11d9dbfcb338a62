// What bulk-write and put-objects share, the floor of scripts/bench-cost: the objects to write,
// read before the clock starts, a channel with a bearer token, and the timed run over threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/bench/args.hpp"

namespace tarn::bench {

struct StoreClient {
  std::string tenant;
  std::string bucket;
  std::vector<std::pair<std::string, std::string>> objects;  // key, body; sorted by key
  std::shared_ptr<grpc::Channel> channel;
  std::string authorization;
  uint64_t concurrency = 0;
  uint64_t max_seconds = 0;
};

// Reads the common options, the objects and the secret, and exchanges the credentials. Returns
// the exit status on failure (the message is printed).
std::variant<StoreClient, int> open_store_client(const Args& args, const char* command);

// utime + stime of this process so far, in seconds, as /proc/PID/stat gives them for any process.
double process_cpu_seconds();

// Runs `work(i)` for i in [0, tasks) on `threads_wanted` threads until done or `max_seconds`
// passed; returns the wall seconds and the CPU seconds of this process over that time.
template <class Work>
std::pair<double, double> timed_threads(uint64_t threads_wanted, std::size_t tasks,
                                        uint64_t max_seconds, Work work) {
  using Clock = std::chrono::steady_clock;
  std::atomic<std::size_t> next{0};
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(max_seconds);
  std::vector<std::thread> threads;
  for (uint64_t c = 0; c < threads_wanted; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        if (Clock::now() >= stop)
          break;
        std::size_t i = next.fetch_add(1);
        if (i >= tasks)
          break;
        work(i);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, process_cpu_seconds() - cpu_before};
}

}  // namespace tarn::bench
