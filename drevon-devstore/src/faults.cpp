/*
 * Decides for each arriving gRPC call whether it goes on, waits or ends with an injected status.
 * Tests write per-method state under one mutex; admit spends it on arrival and holds the calling
 * thread on a condition variable that the wait helpers share. Crafted BulkWrite answers are kept
 * apart and handed out by take_bulk_answer, so admit neither sees nor spends them.
 */
#include "faults.hpp"

#include <algorithm>
#include <utility>

namespace drevon::devstore::detail {
namespace {

using grpc::Status;
using grpc::StatusCode;
using Clock = std::chrono::steady_clock;

// How often a held call looks whether its client has gone.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Takes one use of a fault counter: > 0 counts down, DevStore::kAlways stays.
bool take(int& remaining) {
  if (remaining == 0)
    return false;
  if (remaining > 0)
    --remaining;
  return true;
}

}  // namespace

Status Faults::admit(Method method, grpc::ServerContext* context) {
  std::unique_lock lock(mutex_);
  MethodState& state = methods_[slot(method)];
  ++state.calls;
  changed_.notify_all();
  // The faults are read before the waits below, which release the mutex: later setters do not
  // change this call's faults, and a call cancelled while held has still spent its uses.
  const auto delay = state.delay;
  const bool hang = take(state.hang_remaining);
  std::optional<Status> failure;
  // take comes first, so a code of OK still spends a use, without failing the call.
  if (take(state.fail_remaining) && state.fail_code != StatusCode::OK)
    failure = Status(state.fail_code, state.fail_message);

  if (delay.count() > 0) {
    const auto until = Clock::now() + delay;
    // A client's cancellation does not notify changed_, hence the polling; a 25 ms delay wakes at
    // about 10, 20 and 25 ms.
    while (!released_ && !context->IsCancelled() && Clock::now() < until)
      changed_.wait_until(lock, std::min(until, Clock::now() + kPollInterval));
  }
  if (hang) {
    ++state.hanging;
    changed_.notify_all();
    while (!released_ && !context->IsCancelled())
      changed_.wait_for(lock, kPollInterval);
    --state.hanging;
    changed_.notify_all();
  }
  // Shutdown outranks cancellation, and both outrank the failure chosen on arrival.
  if (released_)
    return Status(StatusCode::UNAVAILABLE, "store is shutting down");
  if (context->IsCancelled())
    return Status(StatusCode::CANCELLED, "call cancelled by the client");
  if (failure)
    return *failure;
  return Status::OK;
}

void Faults::release_all() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void Faults::fail_next(Method method, int count, grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  MethodState& state = methods_[slot(method)];
  state.fail_remaining = count;
  state.fail_code = code;
  state.fail_message = std::move(message);
}

void Faults::set_delay(Method method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  methods_[slot(method)].delay = std::max(delay, std::chrono::milliseconds(0));
}

void Faults::hang(Method method, int count) {
  std::lock_guard lock(mutex_);
  methods_[slot(method)].hang_remaining = count;
}

void Faults::answer_next_bulk_write(BulkWriteAnswer answer, int count, bool store_items) {
  std::lock_guard lock(mutex_);
  bulk_answer_ = std::move(answer);
  bulk_answer_remaining_ = count;
  bulk_answer_stores_ = store_items;
}

// Calls already held keep waiting; only later arrivals see the cleared state.
void Faults::clear(Method method) {
  std::lock_guard lock(mutex_);
  MethodState& state = methods_[slot(method)];
  state.fail_remaining = 0;
  state.delay = std::chrono::milliseconds(0);
  state.hang_remaining = 0;
  if (method == Method::BulkWrite) {
    bulk_answer_ = nullptr;
    bulk_answer_remaining_ = 0;
  }
}

std::optional<Faults::CraftedAnswer> Faults::take_bulk_answer() {
  std::lock_guard lock(mutex_);
  // With no answer set, the counter is left unspent.
  if (!bulk_answer_ || !take(bulk_answer_remaining_))
    return std::nullopt;
  return CraftedAnswer{bulk_answer_, bulk_answer_stores_};
}

std::size_t Faults::call_count(Method method) const {
  std::lock_guard lock(mutex_);
  return methods_[slot(method)].calls;
}

std::size_t Faults::hanging_calls(Method method) const {
  std::lock_guard lock(mutex_);
  return methods_[slot(method)].hanging;
}

bool Faults::wait_for_call_count(Method method, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  return wait_until(method, timeout, [count](const MethodState& s) { return s.calls >= count; });
}

bool Faults::wait_for_hanging(Method method, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  // Equality, not a minimum: a count of 0 waits until no call is hanging.
  return wait_until(method, timeout, [count](const MethodState& s) { return s.hanging == count; });
}

bool Faults::wait_until(Method method, std::chrono::milliseconds timeout,
                        const std::function<bool(const MethodState&)>& holds) const {
  std::unique_lock lock(mutex_);
  // The state is tested before waiting, so one already reached returns at once. holds runs with
  // mutex_ locked and must not call a locking method of this class.
  return changed_.wait_for(lock, timeout, [&] { return holds(methods_[slot(method)]); });
}

void Faults::reset_call_counts() {
  std::lock_guard lock(mutex_);
  // hanging is left alone: held calls still decrement it when they end, and an unsigned zero would
  // wrap.
  for (MethodState& state : methods_)
    state.calls = 0;
}

}  // namespace drevon::devstore::detail
