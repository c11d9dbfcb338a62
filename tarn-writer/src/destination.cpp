// The destination of a write: the store, or with a spool, the spool once the store failed for a
// reason that may pass.
#include "destination.hpp"

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "tarn/telemetry.hpp"

namespace tarn {
namespace writer {
namespace {

// Pending spool entries of one request are appended in parts of about this many body bytes, so
// that a large request spooled whole is never held whole.
constexpr std::size_t kSpoolPartBytes = 4 * 1024 * 1024;

// A live store write in flight, counted on the route (when there is one) while it lasts.
class LiveWrite {
 public:
  explicit LiveWrite(SpoolRoute* route) : route_(route) {
    if (route_)
      route_->live_write_began();
  }
  LiveWrite(const LiveWrite&) = delete;
  LiveWrite& operator=(const LiveWrite&) = delete;
  ~LiveWrite() {
    if (route_)
      route_->live_write_ended();
  }

 private:
  SpoolRoute* route_;
};

}  // namespace

asio::awaitable<Result<void>> Destination::bulk(std::vector<StoredObject> group) {
  return through_store(std::move(group), [this](std::vector<StoredObject> objects) {
    return bulk_write(sink_, std::move(objects), bounds_);
  });
}

asio::awaitable<Result<void>> Destination::put(StoredObject object) {
  std::vector<StoredObject> one;
  one.push_back(std::move(object));
  return through_store(std::move(one), [this](std::vector<StoredObject> objects) {
    return write_object(sink_, std::move(objects.front().key), std::move(objects.front().body),
                        bounds_);
  });
}

asio::awaitable<Result<void>> Destination::through_store(
    std::vector<StoredObject> objects,
    std::function<asio::awaitable<Result<void>>(std::vector<StoredObject>)> write) {
  if (spooling_)
    co_return co_await spool(std::move(objects));
  const std::uint64_t count = objects.size();
  // Kept for the spool when the store may fail; without a spool nothing is copied.
  std::vector<StoredObject> kept;
  if (route_)
    kept = objects;
  Result<void> written = ok();
  const std::uint64_t began = route_ ? route_->mark() : 0;
  {
    const LiveWrite live(route_.get());
    written = co_await write(std::move(objects));
  }
  if (written) {
    telemetry::process().records_stored(signal_, count);
    if (route_)
      route_->store_took_write(began);
    co_return written;
  }
  if (!switch_to_spool(written.error(), co_await cancelled_here()))
    co_return written;
  co_return co_await spool(std::move(kept));
}

asio::awaitable<Result<void>> Destination::finish() {
  if (pending_.empty())
    co_return ok();
  co_return co_await append_pending();
}

bool Destination::switch_to_spool(const Error& error, bool request_cancelled) {
  if (!route_)
    return false;
  const StoreStatus* status = error.find_store_status();
  const bool cancelled_by_store = !request_cancelled && status != nullptr && status->code == 1;
  if (!may_pass(error) && !cancelled_by_store)
    return false;
  spooling_ = true;
  store_failure_ = error;
  route_->store_away();
  return true;
}

asio::awaitable<bool> Destination::cancelled_here() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<Result<void>> Destination::spool(std::vector<StoredObject> objects) {
  for (StoredObject& object : objects) {
    pending_bytes_ += object.body.size();
    pending_.push_back(SpoolEntry{signal_, std::move(object), 0});
  }
  if (pending_bytes_ >= kSpoolPartBytes)
    co_return co_await append_pending();
  co_return ok();
}

asio::awaitable<Result<void>> Destination::append_pending() {
  std::vector<SpoolEntry> entries = std::move(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  Result<void> appended = co_await route_->worker().append(std::move(entries));
  if (appended || !store_failure_)
    co_return appended;
  // Neither the store nor the spool took them: the store's failure is the cause reported.
  co_return unexpected(Error(appended.error().text(), *store_failure_));
}

}  // namespace writer

void SpoolRoute::store_took_write(std::uint64_t began) {
  // Read first: a write that succeeds while the store is there changes nothing shared.
  if (store_away_.load(std::memory_order_relaxed) && began == mark())
    store_away_.store(false, std::memory_order_relaxed);
  // Counted before the drainer's word is read, as it says it pauses before it reads the count:
  // one of the two sees the other.
  successes_.fetch_add(1);
  if (!drainer_pausing_.load() || !drainer_pausing_.exchange(false))
    return;
  const std::lock_guard lock(wake_mutex_);
  if (wake_)
    wake_();
}

void SpoolRoute::set_drainer_wake(std::function<void()> wake) {
  const std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

bool may_pass(const Error& error) {
  const std::string_view category = failure_category_of(error);
  if (category == "backend_unavailable" || category == "capacity_or_pressure")
    return true;
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->text() == kExchangeDeadlineText)
      return true;
  }
  return false;
}

}  // namespace tarn
