// The drainer: spooled objects to the store in order, several groups at once, beside live
// traffic, with a short pause while the store is away.
#include "tarn/drainer.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn/telemetry.hpp"

namespace tarn {
namespace asio = boost::asio;

namespace {

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One group being written: its objects' signal and count, and the position after its last
// entry, which is released once it and every group before it were accepted.
struct Group {
  SpoolPosition end;
  std::size_t objects = 0;
  std::optional<Result<void>> outcome;  // once its write has ended
  std::exception_ptr exception;         // the write ended by one
  asio::cancellation_signal cancel;
};

// How one pass over the spool ended.
struct PassEnd {
  std::optional<Error> failure;  // a write, read or release failed
  bool store_away = false;       // the failure may pass (the store away), or was the spool's
  bool read_anything = false;
  bool cancelled = false;        // the drainer was cancelled (the groups in flight have ended)
  std::exception_ptr exception;  // a write ended by one (after every write has ended)
};

// One group's write, whose cancellation ends its store call (CANCELLED) instead of throwing.
asio::awaitable<Result<void>> write_group(std::shared_ptr<DrevonSink> sink, Signal signal,
                                          std::vector<StoredObject> objects, SpanLogWriting how) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await write_stored_objects(std::move(sink), signal, std::move(objects), how,
                                          WriteBounds{.retry_transient = false});
}

// One pass: everything the spool holds from its oldest entry not released on, read ahead in
// batches and written in groups, at most `limit` at once (one until the first is accepted after
// a failure), released in order. Ends when the spool has nothing more to read, or at the first
// failure or the cancellation, once every group in flight has ended.
class Pass {
 public:
  Pass(std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route,
       const DrainSettings& settings, asio::any_io_executor executor, bool after_failure)
      : sink_(std::move(sink)),
        route_(std::move(route)),
        settings_(settings),
        executor_(std::move(executor)),
        news_(executor_, asio::steady_timer::time_point::max()),
        limit_(after_failure ? 1 : std::max<std::size_t>(1, settings.groups_in_flight)),
        group_objects_(std::min(settings.how.max_batch_points, kMaxGroupObjects)) {}

  asio::awaitable<PassEnd> run() {
    for (;;) {
      if (!end_.cancelled && co_await cancelled()) {
        // The groups in flight are cancelled and awaited; none is released after this.
        end_.cancelled = true;
        for (const auto& group : flight_)
          group->cancel.emit(asio::cancellation_type::terminal);
      }
      if (!end_.cancelled && !end_.failure)
        co_await start_groups();
      if (flight_.empty() || ((end_.cancelled || end_.failure) && all_ended()))
        break;
      co_await wait_for_an_end();
      if (!end_.cancelled)
        co_await release_accepted();
    }
    co_return std::move(end_);
  }

 private:
  bool all_ended() const {
    return std::all_of(flight_.begin(), flight_.end(),
                       [](const auto& group) { return group->outcome.has_value(); });
  }

  void failed(Error error, bool store_away) {
    if (!end_.failure) {
      end_.failure = std::move(error);
      end_.store_away = store_away;
    }
  }

  // Starts groups while there is room, reading ahead when what was read is used up.
  asio::awaitable<void> start_groups() {
    while (!end_.failure && flight_.size() < limit_) {
      if (ahead_.empty()) {
        if (exhausted_)
          co_return;
        Result<DrainBatch> batch =
            co_await route_->worker().read(cursor_, settings_.batch_entries, settings_.batch_bytes);
        if (!batch) {
          failed(std::move(batch).error(), true);
          co_return;
        }
        if (batch->entries.empty()) {
          exhausted_ = true;
          co_return;
        }
        end_.read_anything = true;
        cursor_ = batch->end;
        for (std::size_t i = 0; i < batch->entries.size(); ++i)
          ahead_.emplace_back(std::move(batch->entries[i]), batch->ends[i]);
      }
      start_group();
    }
  }

  // Cuts the next group from what was read and starts writing it.
  void start_group() {
    auto group = std::make_shared<Group>();
    const Signal signal = ahead_.front().first.signal;
    std::vector<StoredObject> objects;
    std::uint64_t bytes = 0;
    while (!ahead_.empty() && ahead_.front().first.signal == signal &&
           objects.size() < group_objects_) {
      const std::uint64_t length = ahead_.front().first.object.body.size();
      if (!objects.empty() && bytes + length > settings_.how.max_batch_bytes)
        break;
      bytes += length;
      group->end = ahead_.front().second;
      objects.push_back(std::move(ahead_.front().first.object));
      ahead_.pop_front();
      if (length > settings_.how.max_batch_bytes)
        break;  // written alone, through the put sequence
    }
    group->objects = objects.size();
    flight_.push_back(group);
    asio::co_spawn(executor_, write_group(sink_, signal, std::move(objects), settings_.how),
                   asio::bind_cancellation_slot(
                       group->cancel.slot(),
                       [this, group](std::exception_ptr exception, Result<void> written) {
                         group->exception = exception;
                         if (exception)
                           written = fail("drain write ended abnormally");
                         else if (written)
                           route_->store_took_write();
                         group->outcome = std::move(written);
                         ++ended_;
                         news_.cancel();
                       }));
  }

  // Waits until a group's write has ended; once cancelled, until one that was cancelled has.
  asio::awaitable<void> wait_for_an_end() {
    while (seen_ == ended_) {
      // A cancellation that came before this wait began does not end it: looked at first.
      if (!end_.cancelled && co_await cancelled())
        co_return;
      news_.expires_at(asio::steady_timer::time_point::max());
      co_await news_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (seen_ == ended_ && !end_.cancelled && co_await cancelled())
        co_return;  // the run loop cancels the groups, then waits again
    }
    seen_ = ended_;
  }

  // Releases every group accepted without a gap from the oldest one in flight on.
  asio::awaitable<void> release_accepted() {
    std::size_t objects = 0;
    SpoolPosition upto;
    while (!flight_.empty() && flight_.front()->outcome) {
      const std::shared_ptr<Group> group = flight_.front();
      if (group->exception && !end_.exception)
        end_.exception = group->exception;
      if (!*group->outcome) {
        const Error& error = group->outcome->error();
        failed(error, may_pass(error));
        break;  // this one and those after it are written again by the next pass
      }
      objects += group->objects;
      upto = group->end;
      flight_.pop_front();
      limit_ = std::max<std::size_t>(1, settings_.groups_in_flight);
    }
    if (objects == 0)
      co_return;
    if (Result<void> released = co_await route_->worker().release(upto); !released) {
      failed(std::move(released).error(), true);
      co_return;
    }
    telemetry::process().spool_drained(objects);
  }

  std::shared_ptr<DrevonSink> sink_;
  std::shared_ptr<SpoolRoute> route_;
  const DrainSettings& settings_;
  asio::any_io_executor executor_;
  asio::steady_timer news_;  // cancelled by each group's end
  std::size_t limit_;
  std::uint64_t group_objects_;
  SpoolPosition cursor_;  // where the next read starts: at first, the oldest entry not released
  bool exhausted_ = false;
  std::deque<std::pair<SpoolEntry, SpoolPosition>> ahead_;  // read, in no group yet
  std::deque<std::shared_ptr<Group>> flight_;               // in read order
  std::uint64_t ended_ = 0;                                 // groups whose write has ended
  std::uint64_t seen_ = 0;
  PassEnd end_;
};

// Waits on `timer` for `duration` unless cancelled (or woken) first.
asio::awaitable<void> pause_for(asio::steady_timer& timer, std::chrono::milliseconds duration) {
  timer.expires_after(duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::chrono::milliseconds drain_pause(const DrainSettings& settings, unsigned failures,
                                      bool store_away) {
  const std::chrono::milliseconds longest =
      store_away ? settings.away_pause : settings.longest_pause;
  std::chrono::milliseconds pause = settings.first_pause;
  for (unsigned i = 1; i < failures && pause < longest; ++i)
    pause *= 2;
  return std::min(pause, longest);
}

asio::awaitable<void> drain_spool(std::shared_ptr<DrevonSink> sink,
                                  std::shared_ptr<SpoolRoute> route, DrainSettings settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The pause, which a store write that succeeds elsewhere ends at once (from its thread).
  auto pause = std::make_shared<asio::steady_timer>(executor);
  route->set_drainer_wake([executor, weak = std::weak_ptr<asio::steady_timer>(pause)] {
    asio::post(executor, [weak] {
      if (const auto timer = weak.lock())
        timer->cancel();
    });
  });
  unsigned failures = 0;
  bool store_away = false;
  while (!co_await cancelled()) {
    if (failures > 0) {
      route->drainer_pausing(true);
      co_await pause_for(*pause, drain_pause(settings, failures, store_away));
      route->drainer_pausing(false);
      if (co_await cancelled())
        break;
      if (store_away)
        reconnect_now(*sink);
    }
    if (!route->worker().holds_objects()) {
      co_await pause_for(*pause, settings.idle_wait);
      continue;
    }
    Pass pass(sink, route, settings, executor, failures > 0);
    PassEnd end = co_await pass.run();
    if (end.cancelled)
      break;
    if (end.exception) {
      route->set_drainer_wake({});
      std::rethrow_exception(end.exception);
    }
    if (end.failure) {
      ++failures;
      store_away = end.store_away;
      continue;
    }
    failures = 0;
    if (!end.read_anything)
      co_await pause_for(*pause, settings.idle_wait);
  }
  route->set_drainer_wake({});
}

asio::awaitable<void> keep_running(std::function<asio::awaitable<void>()> task,
                                   std::function<void()> failed, std::chrono::milliseconds pause) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!co_await cancelled()) {
    try {
      co_await task();
    } catch (...) {
      // Whatever it was, the task has ended: it is told to `failed` below and started again.
    }
    if (co_await cancelled())
      break;
    failed();
    co_await pause_for(timer, pause);
  }
}

}  // namespace tarn
