#include "tarn/host/host_task.hpp"

#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sampler_thread.hpp"
#include "tarn/drevon.hpp"
#include "tarn/log.hpp"
#include "tarn/record_writer.hpp"

namespace tarn::host {

namespace asio = boost::asio;

void TickSchedule::delivered(Clock::time_point now) {
  if (now > next_due_ + kLateMargin) {
    // Late: the next tick is the first schedule instant after now.
    const Clock::duration behind = now - next_due_;
    next_due_ = now + (period_ - behind % period_);
  } else {
    next_due_ += period_;
  }
}

// A flag for a cheap check, and a channel that is only ever closed: closing wakes every
// pending and future receive, so no wake-up is lost and none is consumed.
struct ShutdownState {
  explicit ShutdownState(const asio::any_io_executor& executor) : channel(executor, 1) {}
  std::atomic<bool> changed{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    begin_shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  begin_shutdown();
}

void ShutdownSender::begin_shutdown() {
  if (state_ && !state_->changed.exchange(true))
    state_->channel.close();
}

bool ShutdownReceiver::changed() const {
  return state_ == nullptr || state_->changed.load();
}

asio::awaitable<void> ShutdownReceiver::wait_changed() const {
  const std::shared_ptr<ShutdownState> state = state_;
  if (state == nullptr || state->changed.load())
    co_return;
  // Ends with channel_closed on shutdown, or operation_aborted when the wait is cancelled.
  co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel(
    const asio::any_io_executor& executor) {
  auto state = std::make_shared<ShutdownState>(executor);
  return {ShutdownSender(state), ShutdownReceiver(state)};
}

namespace {

// The write step, with any exception of the writer turned into an error value.
asio::awaitable<Result<void>> write_batches(const MetricBatchWriter& write,
                                            std::vector<MetricBatch> batches,
                                            const HostTaskSettings& settings) {
  try {
    co_return co_await write(std::move(batches), settings.max_batch_points,
                             settings.max_batch_bytes);
  } catch (const std::exception&) {
    co_return fail("host metrics write failed unexpectedly");
  }
}

// The tick's sample from the sampler thread, which is started when there is none yet.
asio::awaitable<Result<ExportMetricsRequest>> take_sample(std::unique_ptr<SamplerThread>& sampler,
                                                          const HostTaskSettings& settings) {
  if (sampler == nullptr) {
    auto started = SamplerThread::start(settings.sampler);
    if (!started)
      co_return unexpected(std::move(started).error());
    sampler = std::move(*started);
  }
  co_return co_await sampler->sample(settings.sample_wait);
}

// One tick's work. An error is the task's end; a failed sample or write is logged here and is
// not one.
asio::awaitable<Result<void>> run_tick(std::unique_ptr<SamplerThread>& sampler,
                                       const HostTaskSettings& settings,
                                       const MetricBatchWriter& write) {
  const Result<ExportMetricsRequest> request = co_await take_sample(sampler, settings);
  if (!request) {
    log::host_export_failed(failure_category_of(request.error()));
    co_return ok();
  }
  Result<std::vector<MetricBatch>> batches =
      split_metric_batches(request->resource_metrics(), settings.collector_id,
                           settings.max_batch_points, settings.max_batch_bytes);
  if (!batches)
    co_return unexpected(std::move(batches).error());
  const Result<void> written = co_await write_batches(write, std::move(*batches), settings);
  if (!written)
    log::host_export_failed(failure_category_of(written.error()));
  co_return ok();
}

}  // namespace

MetricBatchWriter write_to_store(std::shared_ptr<DrevonSink> sink) {
  // Not a coroutine: the write takes everything by value, so it outlives nothing of this lambda.
  return [sink = std::move(sink)](std::vector<MetricBatch> batches, uint64_t max_batch_points,
                                  uint64_t max_batch_bytes) {
    return write_metric_batches(sink, std::move(batches), max_batch_points, max_batch_bytes);
  };
}

MetricBatchWriter write_to_store(std::shared_ptr<DrevonSink> sink,
                                 std::shared_ptr<SpoolRoute> spool) {
  if (!spool)
    return write_to_store(std::move(sink));
  return [sink = std::move(sink), spool = std::move(spool)](std::vector<MetricBatch> batches,
                                                            uint64_t max_batch_points,
                                                            uint64_t max_batch_bytes) {
    return write_metric_batches(sink, std::move(batches), max_batch_points, max_batch_bytes, spool);
  };
}

asio::awaitable<Result<void>> run_host_task(HostTaskSettings settings, MetricBatchWriter write,
                                            ShutdownReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = TickSchedule::Clock;
  if (settings.period <= Clock::duration::zero())
    co_return fail("invalid host interval");

  std::unique_ptr<SamplerThread> sampler;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TickSchedule schedule(Clock::now(), settings.period);
  while (!shutdown.changed()) {
    timer.expires_at(schedule.next_due());
    const std::variant<std::tuple<boost::system::error_code>, std::monostate> woken =
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown.wait_changed());
    if (woken.index() == 1 || shutdown.changed())
      break;
    schedule.delivered(Clock::now());
    Result<void> tick = co_await run_tick(sampler, settings, write);
    if (!tick)
      co_return tick;
  }
  co_return ok();
}

asio::awaitable<Result<void>> run_host_metrics(MetricBatchWriter write, SharedConfig config,
                                               ShutdownReceiver shutdown) {
  // Far beyond any configurable interval; keeps the conversion to clock ticks from overflowing.
  constexpr uint64_t kLongestIntervalSeconds = 1'000'000'000;
  if (config == nullptr || config->host_interval_seconds > kLongestIntervalSeconds)
    co_return fail("invalid host interval");
  const std::chrono::steady_clock::duration period =
      std::chrono::seconds(static_cast<int64_t>(config->host_interval_seconds));
  HostTaskSettings settings{period,
                            config->collector_id,
                            config->max_batch_points,
                            config->max_batch_bytes,
                            HostSamplerOptions{.collector_figures = &telemetry::process()},
                            std::min(period, kLongestSampleWait)};
  co_return co_await run_host_task(std::move(settings), std::move(write), std::move(shutdown));
}

}  // namespace tarn::host
