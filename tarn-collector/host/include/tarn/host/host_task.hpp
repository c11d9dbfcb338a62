// The host task: samples the host at a fixed interval and stores each tick's observations
// through the metric path (split_metric_batches, then the record writer's write_metric_batches).
//
// Wiring into the service run:
//
//   auto [shutdown_sender, shutdown_receiver] = host::make_shutdown_channel(io.get_executor());
//   host::MetricBatchWriter write = host::write_to_store(sink);
//   co_spawn(make_strand(io), host::run_host_metrics(write, config, std::move(shutdown_receiver)),
//            on_host_task_end);
//   ... on SIGINT/SIGTERM: shutdown_sender.begin_shutdown();   (or let the sender go away)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarn/config.hpp"
#include "tarn/drevon.hpp"
#include "tarn/error.hpp"
#include "tarn/host/sampler.hpp"
#include "tarn/metrics.hpp"
#include "tarn/record_writer.hpp"

namespace tarn::host {

// The instants at which ticks are due: start + k x period. The first tick is due at the start.
// A tick delivered more than 5 ms after it was due (the previous tick's work overran) is the one
// late tick; the next one is then due at the first instant of the schedule after the delivery
// time, so the instants that passed meanwhile are dropped and the schedule is not shifted. Pure:
// the caller supplies the clock readings.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kLateMargin = std::chrono::milliseconds(5);

  // `period` must be positive.
  TickSchedule(Clock::time_point start, Clock::duration period)
      : next_due_(start), period_(period) {}

  // When the next tick is due.
  Clock::time_point next_due() const { return next_due_; }

  // The tick due at next_due() was delivered at `now` (not before it was due).
  void delivered(Clock::time_point now);

 private:
  Clock::time_point next_due_;
  Clock::duration period_;
};

// The process's shutdown state as the host task sees it: false until shutdown begins, then
// true for good. The sending side belongs to the shutdown-signal wait; the receiving side to
// the host task. The sender going away (destroyed without begin_shutdown) counts as the change
// too. Both sides may be used from any thread. The state holds an asio channel of the
// executor's context: let both sides go before that context is destroyed.
struct ShutdownState;

class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownState> state) : state_(std::move(state)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  // Sets the state to true and wakes the receiver. Later calls do nothing.
  void begin_shutdown();

 private:
  std::shared_ptr<ShutdownState> state_;
};

class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<ShutdownState> state) : state_(std::move(state)) {}

  // True once shutdown has begun or the sender has gone away.
  bool changed() const;
  // Completes when changed() is true (at once when it already is). Cancellable.
  boost::asio::awaitable<void> wait_changed() const;

 private:
  std::shared_ptr<ShutdownState> state_;
};

// A new shutdown state (false) with its two sides; waits complete on `executor` unless the
// waiting coroutine has its own.
std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel(
    const boost::asio::any_io_executor& executor);

// Writes one tick's batches with the given write-group bounds; in production write_to_store.
// Receives its arguments by value and must stay callable for the life of the task.
using MetricBatchWriter = std::function<boost::asio::awaitable<Result<void>>(
    std::vector<MetricBatch> batches, uint64_t max_batch_points, uint64_t max_batch_bytes)>;

// The production writer: the record writer's write_metric_batches on the shared store
// connection, which it keeps alive.
MetricBatchWriter write_to_store(std::shared_ptr<DrevonSink> sink);
// The same through the spool (tarn/record_writer.hpp): an observation the store cannot take now
// waits in the spool like an export's records. A null spool is write_to_store(sink).
MetricBatchWriter write_to_store(std::shared_ptr<DrevonSink> sink,
                                 std::shared_ptr<SpoolRoute> spool);

// The longest a tick waits for its sample.
inline constexpr std::chrono::steady_clock::duration kLongestSampleWait = std::chrono::seconds(5);

struct HostTaskSettings {
  std::chrono::steady_clock::duration period;
  std::string collector_id;
  uint64_t max_batch_points = 0;
  uint64_t max_batch_bytes = 0;
  HostSamplerOptions sampler;
  // How long a tick waits for its sample before it counts as failed.
  std::chrono::steady_clock::duration sample_wait = kLongestSampleWait;
};

// The task body with explicit settings. Ticks at once and then on the schedule above; each tick
// samples, cuts the request into batches and writes them. The wait for the next tick is raced
// against the shutdown state; a tick in progress (its write included) always runs to its end.
// Returns success when shutdown begins (or its sender goes away); an error of
// split_metric_batches ends the task with that error. A failed write emits the host failure
// event once for the tick and the task carries on.
//
// The host is read on a thread of the task's own (the sampler is created there, at the first
// tick), never on the runtime's threads: reading it can block for as long as a hung mount
// does. A tick waits for its sample at most `sample_wait`; a sample not ready by then is that
// tick's failure (the host failure event, "transport_or_encoding"), and so is every following
// tick while that sample is still in progress: no work is queued behind it. Ending the task
// does not wait for such a sample either; the thread is left to end by itself. A non-positive
// period gives "invalid host interval".
boost::asio::awaitable<Result<void>> run_host_task(HostTaskSettings settings,
                                                   MetricBatchWriter write,
                                                   ShutdownReceiver shutdown);

// The task as the service run starts it: the period is `host_interval_seconds`, the batch
// settings are `collector_id`, `max_batch_points` and `max_batch_bytes` of the configuration,
// a tick waits for its sample at most min(period, kLongestSampleWait); the host is read from
// /proc, /proc/pressure and statvfs, and every tick carries the process's own figures
// (telemetry::process()) after the host rows.
boost::asio::awaitable<Result<void>> run_host_metrics(MetricBatchWriter write, SharedConfig config,
                                                      ShutdownReceiver shutdown);

}  // namespace tarn::host
