// The drainer: spooled objects to the store, in order, with a growing pause while it is away.
#include "tarn/drainer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn/telemetry.hpp"

namespace tarn {
namespace asio = boost::asio;

namespace {

// Any kind of cancellation counts, and asking does not clear it, so the loop can ask again.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits `duration` unless cancelled first.
asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple hands back the error as a value, so a cancelled wait returns early instead of
  // throwing. The caller must then check for cancellation itself.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Writes the batch's entries in order, each run of one signal by that signal's rules.
asio::awaitable<Result<void>> write_batch(std::shared_ptr<DrevonSink> sink,
                                          std::vector<SpoolEntry> entries,
                                          const SpanLogWriting& how) {
  // Signals A A B A make three calls with 2, 1 and 1 objects, so append order holds across
  // signals. A failure ends the batch, though earlier runs stay stored.
  std::size_t at = 0;
  while (at < entries.size()) {
    const SpoolSignal signal = entries[at].signal;
    std::vector<StoredObject> run;
    while (at < entries.size() && entries[at].signal == signal)
      run.push_back(std::move(entries[at++].object));
    Result<void> written = co_await write_stored_objects(sink, signal, std::move(run), how);
    if (!written)
      co_return written;
  }
  co_return ok();
}

}  // namespace

std::chrono::milliseconds drain_pause(const DrainSettings& settings, unsigned failures) {
  std::chrono::milliseconds pause = settings.first_pause;
  // With the default settings, 5 failures give 16 s and 6 give 32 s, cut to 30 s. Stopping at the
  // limit also keeps a long outage from overflowing the value.
  for (unsigned i = 1; i < failures && pause < settings.longest_pause; ++i)
    pause *= 2;
  return std::min(pause, settings.longest_pause);
}

asio::awaitable<void> drain_spool(std::shared_ptr<DrevonSink> sink,
                                  std::shared_ptr<SpoolRoute> route, DrainSettings settings) {
  // Without this, a co_await after cancellation would throw, and the loop could not end by its own
  // checks.
  co_await asio::this_coro::throw_if_cancelled(false);
  SpoolWorker& spool = route->worker();
  unsigned failures = 0;
  while (!co_await cancelled()) {
    if (failures > 0) {
      co_await pause_for(drain_pause(settings, failures));
      if (co_await cancelled())
        break;
    }
    if (!spool.holds_objects()) {
      co_await pause_for(settings.idle_wait);
      continue;
    }
    Result<DrainBatch> batch = co_await spool.read(settings.batch_entries, settings.batch_bytes);
    if (!batch) {
      ++failures;
      continue;
    }
    if (batch->entries.empty()) {
      co_await pause_for(settings.idle_wait);
      continue;
    }
    // Taken now, because the entries are moved away by the next call.
    const std::size_t count = batch->entries.size();
    Result<void> written = co_await write_batch(sink, std::move(batch->entries), settings.how);
    if (!written) {
      ++failures;
      continue;
    }
    // The store has answered, whatever becomes of the release.
    route->store_reached();
    // If the release fails, the batch is not counted as drained and the next round comes after a
    // pause.
    if (Result<void> released = co_await spool.release(batch->end); !released) {
      ++failures;
      continue;
    }
    telemetry::process().spool_drained(count);
    failures = 0;
  }
}

}  // namespace tarn
