#include "sampler_thread.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::host {

namespace asio = boost::asio;

struct SamplerThread::State {
  std::mutex mutex;
  std::condition_variable requested_or_stopping;
  // Everything below is guarded by `mutex`.
  bool requested = false;    // a request the thread has not picked up yet
  bool outstanding = false;  // a request not answered yet (picked up or not)
  bool idle = false;         // the thread waits for a request
  bool stopping = false;
  std::optional<Result<ExportMetricsRequest>> answer;
  // Wakes the waiting request; empty while nobody waits. Called with `mutex` held, so whoever
  // clears it (also with `mutex` held) knows that it will not be called afterwards.
  std::function<void()> wake;
};

namespace {

Result<ExportMetricsRequest> take_sample(std::optional<HostSampler>& sampler,
                                         const HostSamplerOptions& options) {
  try {
    if (!sampler)
      sampler.emplace(options);  // primes the reader: reads the host too
    return sampler->sample();
  } catch (const std::exception&) {
    return fail("host sample failed");
  }
}

void run_sampler_thread(std::shared_ptr<SamplerThread::State> state, HostSamplerOptions options) {
  std::optional<HostSampler> sampler;
  std::unique_lock lock(state->mutex);
  while (true) {
    state->idle = true;
    state->requested_or_stopping.wait(lock, [&] { return state->stopping || state->requested; });
    state->idle = false;
    if (state->stopping)
      return;
    state->requested = false;
    lock.unlock();
    Result<ExportMetricsRequest> answer = take_sample(sampler, options);
    lock.lock();
    state->answer = std::move(answer);
    state->outstanding = false;
    if (state->wake)
      state->wake();
  }
}

// Clears the wake-up when the waiting request ends, however it ends (its coroutine may also be
// destroyed while suspended).
class WakeRegistration {
 public:
  WakeRegistration(SamplerThread::State& state, std::function<void()> wake) : state_(state) {
    state_.wake = std::move(wake);  // the caller holds the mutex
  }
  ~WakeRegistration() {
    std::lock_guard lock(state_.mutex);
    state_.wake = nullptr;
  }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;

 private:
  SamplerThread::State& state_;
};

}  // namespace

SamplerThread::SamplerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<SamplerThread>> SamplerThread::start(HostSamplerOptions options) {
  std::unique_ptr<SamplerThread> sampler(new SamplerThread(std::make_shared<State>()));
  try {
    sampler->thread_ = std::thread(run_sampler_thread, sampler->state_, std::move(options));
  } catch (const std::system_error&) {
    return fail("host sampler thread could not be started");
  }
  return sampler;
}

SamplerThread::~SamplerThread() {
  bool idle = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake = nullptr;
    idle = state_->idle;
  }
  state_->requested_or_stopping.notify_all();
  if (!thread_.joinable())
    return;
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();  // inside a sample that may never return; it ends by itself when it does
  }
}

asio::awaitable<Result<ExportMetricsRequest>> SamplerThread::sample(
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const std::shared_ptr<State> state = state_;
  const auto executor = co_await asio::this_coro::executor;
  WakeChannel woken(executor, 1);
  std::optional<WakeRegistration> registration;
  {
    std::lock_guard lock(state->mutex);
    if (state->outstanding)
      co_return fail("host sample still in progress");
    state->answer.reset();  // a late answer to an earlier request
    state->requested = true;
    state->outstanding = true;
    registration.emplace(*state, [&woken] { woken.try_send(boost::system::error_code()); });
  }
  state->requested_or_stopping.notify_one();

  asio::steady_timer timer(executor, limit);
  co_await (woken.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  registration.reset();

  std::lock_guard lock(state->mutex);
  if (!state->answer)
    co_return fail("host sample not ready in time");
  Result<ExportMetricsRequest> answer = std::move(*state->answer);
  state->answer.reset();
  co_return answer;
}

}  // namespace tarn::host
