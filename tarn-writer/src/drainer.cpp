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

// Any kind of cancellation counts, and asking does not clear it, so the loop can ask again.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One group being written: the position after its last entry, which is released once it and
// every group before it were accepted, and its objects' count.
struct Group {
  SpoolPosition end;
  std::size_t objects = 0;
  std::optional<Result<void>> outcome;  // once its write has ended
  asio::cancellation_signal cancel;
};

// How one pass over the spool ended.
struct PassEnd {
  std::optional<Error> failure;  // a write, read or release failed
  bool store_away = false;       // the failure may pass (the store away), or was the spool's
  bool read_anything = false;
  bool cancelled = false;        // the drainer was cancelled (everything it started has ended)
  std::exception_ptr exception;  // a write ended by one (after everything has ended)
};

// `operation` as a thread of execution of its own whose cancellation ends its store call or
// spool operation (with their failure) instead of throwing; nothing when it threw.
template <class T>
asio::awaitable<std::optional<T>> quietly(asio::awaitable<T> operation) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(operation);
}

// The most groups written but not yet released (behind one that is still being written): they
// hold only their positions, and they bound how far the writes run ahead of the releases.
constexpr std::size_t kMaxUnreleasedGroups = 64;

// One pass: everything the spool holds from its oldest entry not released on. The next entries
// are read while the groups before them are written; groups are written at most `limit` at once
// (one until the first is accepted after a failure; fewer while live exports are writing);
// accepted groups are released in order while later ones are written. Ends when the spool has
// nothing more to read, or at the first failure or the cancellation, once everything started has
// ended. Everything runs on the drainer's strand: the ends of the writes, the read and the
// release change the pass's state there and wake its loop.
class Pass {
 public:
  Pass(std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route,
       const DrainSettings& settings, asio::any_io_executor executor, bool after_failure)
      : sink_(std::move(sink)),
        route_(std::move(route)),
        settings_(settings),
        executor_(std::move(executor)),
        news_(executor_, asio::steady_timer::time_point::max()),
        probing_(after_failure),
        group_objects_(std::min(settings.how.max_batch_points, kMaxGroupObjects)) {}

  asio::awaitable<PassEnd> run() {
    for (;;) {
      if (!end_.cancelled && co_await cancelled())
        stop();
      if (!end_.cancelled && !end_.failure) {
        start_read();
        start_groups();
      }
      if (!end_.cancelled)
        start_release();
      if (writing_ == 0 && !reading_ && !releasing_ &&
          (end_.cancelled || end_.failure || (ahead_.empty() && exhausted_)) &&
          (end_.cancelled || !releasable())) {
        break;
      }
      co_await wait_for_news();
    }
    co_return std::move(end_);
  }

 private:
  void failed(Error error, bool store_away) {
    if (!end_.failure) {
      end_.failure = std::move(error);
      end_.store_away = store_away;
    }
  }

  void heard() {
    ++news_count_;
    news_.cancel();
  }

  // Cancels everything in flight; none of it is released after this.
  void stop() {
    end_.cancelled = true;
    for (const auto& group : flight_)
      group->cancel.emit(asio::cancellation_type::terminal);
    read_cancel_.emit(asio::cancellation_type::terminal);
    release_cancel_.emit(asio::cancellation_type::terminal);
  }

  // Groups written at once: all of groups_in_flight while nothing else writes to the store, one
  // fewer for each live write in flight, at least one: live exports keep the share of the store
  // they take, and the drainer has the rest. (Fewer drain writes beside live traffic near its
  // height do not spare it: every drain write lengthens its answers a little, and a slower drain
  // only lasts longer.)
  std::size_t limit() const {
    if (probing_)
      return 1;
    const std::size_t live = route_->live_writes();
    const std::size_t most = std::max<std::size_t>(1, settings_.groups_in_flight);
    return live + 1 >= most ? 1 : most - live;
  }

  // Reads the next entries once fewer than half a batch are left to write.
  void start_read() {
    if (reading_ || exhausted_ || ahead_.size() >= settings_.batch_entries / 2 ||
        ahead_bytes_ >= settings_.batch_bytes / 2) {
      return;
    }
    reading_ = true;
    asio::co_spawn(
        executor_,
        quietly(route_->worker().read(cursor_, settings_.batch_entries, settings_.batch_bytes)),
        asio::bind_cancellation_slot(
            read_cancel_.slot(),
            [this](std::exception_ptr, std::optional<Result<DrainBatch>> batch) {
              reading_ = false;
              if (!batch || !*batch) {
                failed(batch ? std::move(*batch).error() : Error("drain read ended abnormally"),
                       true);
              } else if ((*batch)->entries.empty()) {
                exhausted_ = true;
              } else {
                end_.read_anything = true;
                cursor_ = (*batch)->end;
                for (std::size_t i = 0; i < (*batch)->entries.size(); ++i) {
                  ahead_bytes_ += (*batch)->entries[i].object.body.size();
                  ahead_.emplace_back(std::move((*batch)->entries[i]), (*batch)->ends[i]);
                }
              }
              heard();
            }));
  }

  void start_groups() {
    while (!ahead_.empty() && writing_ < limit() && flight_.size() < kMaxUnreleasedGroups) {
      // A group is cut whole from what was read, unless nothing more will come.
      if (reading_ && ahead_.size() < group_objects_)
        return;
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
    ahead_bytes_ -= std::min(ahead_bytes_, bytes);
    group->objects = objects.size();
    flight_.push_back(group);
    ++writing_;
    const std::uint64_t began = route_->mark();
    asio::co_spawn(
        executor_,
        quietly(write_stored_objects(sink_, signal, std::move(objects), settings_.how,
                                     WriteBounds{.retry_transient = false})),
        asio::bind_cancellation_slot(group->cancel.slot(),
                                     [this, group, began](std::exception_ptr exception,
                                                          std::optional<Result<void>> written) {
                                       --writing_;
                                       if (exception && !end_.exception)
                                         end_.exception = exception;
                                       if (!written)
                                         written.emplace(fail("drain write ended abnormally"));
                                       if (*written) {
                                         probing_ = false;
                                         route_->store_took_write(began);
                                       } else {
                                         failed(written->error(), may_pass(written->error()));
                                       }
                                       group->outcome = std::move(*written);
                                       heard();
                                     }));
  }

  // Whether the oldest group in flight was accepted.
  bool releasable() const {
    return !flight_.empty() && flight_.front()->outcome && *flight_.front()->outcome;
  }

  // Releases every group accepted without a gap from the oldest one in flight on, one release at
  // a time (the next one takes whatever was accepted meanwhile).
  void start_release() {
    if (releasing_ || !releasable())
      return;
    std::size_t objects = 0;
    SpoolPosition upto;
    while (releasable()) {
      objects += flight_.front()->objects;
      upto = flight_.front()->end;
      flight_.pop_front();
    }
    releasing_ = true;
    asio::co_spawn(executor_, quietly(route_->worker().release(upto)),
                   asio::bind_cancellation_slot(
                       release_cancel_.slot(),
                       [this, objects](std::exception_ptr, std::optional<Result<void>> released) {
                         releasing_ = false;
                         if (released && *released)
                           telemetry::process().spool_drained(objects);
                         else
                           failed(released ? std::move(*released).error()
                                           : Error("drain release ended abnormally"),
                                  true);
                         heard();
                       }));
  }

  // Waits until something started has ended; once cancelled, until something cancelled has.
  asio::awaitable<void> wait_for_news() {
    while (seen_ == news_count_) {
      // A cancellation that came before this wait began does not end it: looked at first.
      if (!end_.cancelled && co_await cancelled())
        co_return;  // the run loop cancels everything, then waits again
      news_.expires_at(asio::steady_timer::time_point::max());
      co_await news_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (seen_ == news_count_ && !end_.cancelled && co_await cancelled())
        co_return;
    }
    seen_ = news_count_;
  }

  std::shared_ptr<DrevonSink> sink_;
  std::shared_ptr<SpoolRoute> route_;
  const DrainSettings& settings_;
  asio::any_io_executor executor_;
  asio::steady_timer news_;  // cancelled by every end of a write, a read or a release
  std::uint64_t news_count_ = 0;
  std::uint64_t seen_ = 0;
  bool probing_;  // one group at a time until the store accepts one
  std::uint64_t group_objects_;
  PassEnd end_;

  SpoolPosition cursor_;  // where the next read starts: at first, the oldest entry not released
  bool reading_ = false;
  bool exhausted_ = false;  // a read found nothing more
  asio::cancellation_signal read_cancel_;
  std::deque<std::pair<SpoolEntry, SpoolPosition>> ahead_;  // read, in no group yet
  std::uint64_t ahead_bytes_ = 0;

  std::deque<std::shared_ptr<Group>> flight_;  // written or being written, not released; in order
  std::size_t writing_ = 0;
  bool releasing_ = false;
  asio::cancellation_signal release_cancel_;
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
  std::uint64_t successes = route->successes();  // as the last pass began
  while (!co_await cancelled()) {
    if (failures > 0 && !store_away) {
      // A refusal that waiting does not mend: a full pause, whatever other writes do.
      co_await pause_for(*pause, drain_pause(settings, failures, store_away));
    } else if (failures > 0) {
      // The store away: a store write that succeeds ends the pause, and there is none when one
      // succeeded since the last pass began (it may have come just before the wake was armed).
      route->drainer_pausing(true);
      if (route->successes() == successes)
        co_await pause_for(*pause, drain_pause(settings, failures, store_away));
      route->drainer_pausing(false);
      if (!co_await cancelled())
        reconnect_now(*sink);
    }
    if (co_await cancelled())
      break;
    if (!route->worker().holds_objects()) {
      co_await pause_for(*pause, settings.idle_wait);
      continue;
    }
    successes = route->successes();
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
