// The host sampler on a thread of its own.
//
// Reading the host can block for as long as the operating system makes it: a statvfs on a hung
// network mount does not return until the mount answers. On a worker thread of the runtime that
// would hold up every task queued behind it. So the sampler lives on a thread of its own, which
// creates it at the first request and takes one sample per request, and the host task waits for
// the answer at most a bounded time:
//
//   host task (strand)                      sampler thread
//   sample(limit) -- request ------------>  [creates the HostSampler once] HostSampler::sample()
//        waits for the wake-up or `limit`   <-- answer, wake-up (concurrent channel)
//
// At most one request is outstanding. A request made while the previous one is still unanswered
// fails at once and queues nothing; an answer that comes after its wait gave up is dropped.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "tarn/error.hpp"
#include "tarn/host/sampler.hpp"

namespace tarn::host {

class SamplerThread {
 public:
  // Starts the thread; the sampler is created from `options` on it, at the first request.
  // Fails when no thread can be started.
  static Result<std::unique_ptr<SamplerThread>> start(HostSamplerOptions options);

  // Tells the thread to end. A thread waiting for a request is joined (it ends at once); a
  // thread still inside a sample is detached: it ends by itself when the sample returns, and
  // touches nothing of the caller's after this destructor.
  ~SamplerThread();
  SamplerThread(const SamplerThread&) = delete;
  SamplerThread& operator=(const SamplerThread&) = delete;

  // One tick's request, taken on the sampler thread. Fails with "host sample still in progress"
  // at once when the previous request is unanswered, "host sample not ready in time" when
  // `limit` passes first, and "host sample failed" when sampling failed (it threw). Only one
  // coroutine may call it at a time.
  boost::asio::awaitable<Result<ExportMetricsRequest>> sample(
      std::chrono::steady_clock::duration limit);

  struct State;

 private:
  explicit SamplerThread(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace tarn::host
