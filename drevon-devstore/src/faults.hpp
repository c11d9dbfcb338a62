// Fault injection: the hooks a test sets (fail, delay, hang, crafted BulkWrite answers) and the
// holding of calls they cause. Arrivals are counted here too, under the same lock as the holds,
// so that a test that has seen a call arrive also sees whether it is held.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "drevon/devstore.hpp"

namespace drevon::devstore::detail {

class Faults {
 public:
  // Counts the arrival of a call of `method` and applies the method's faults: OK to go on, or the
  // status to end the call with. A delay, then a hang, hold the calling thread until they pass,
  // the client cancels (CANCELLED) or release_all() is called (UNAVAILABLE).
  grpc::Status admit(Method method, grpc::ServerContext* context);
  // Ends every hold now, and every hold of calls that arrive later: the store is shutting down.
  void release_all();

  // The hooks, as described at DevStore.
  void fail_next(Method method, int count, grpc::StatusCode code, std::string message);
  void set_delay(Method method, std::chrono::milliseconds delay);
  void hang(Method method, int count);
  void answer_next_bulk_write(BulkWriteAnswer answer, int count, bool store_items);
  void clear(Method method);

  // The crafted answer for a BulkWrite that passed the authorization check, when one is due.
  struct CraftedAnswer {
    BulkWriteAnswer answer;
    bool store_items = false;  // store the items as usual first
  };
  std::optional<CraftedAnswer> take_bulk_answer();

  std::size_t call_count(Method method) const;
  bool wait_for_call_count(Method method, std::size_t count,
                           std::chrono::milliseconds timeout) const;
  std::size_t hanging_calls(Method method) const;
  bool wait_for_hanging(Method method, std::size_t count, std::chrono::milliseconds timeout) const;
  void reset_call_counts();

 private:
  struct MethodState {
    std::size_t calls = 0;
    std::size_t hanging = 0;
    int fail_remaining = 0;
    grpc::StatusCode fail_code = grpc::StatusCode::UNAVAILABLE;
    std::string fail_message;
    std::chrono::milliseconds delay{0};
    int hang_remaining = 0;
  };

  static std::size_t slot(Method method) { return static_cast<std::size_t>(method); }
  // Waits until `holds` is true of the method's state; false on timeout.
  bool wait_until(Method method, std::chrono::milliseconds timeout,
                  const std::function<bool(const MethodState&)>& holds) const;

  mutable std::mutex mutex_;
  // Told of every arrival, every change of a hanging count and of release_all().
  mutable std::condition_variable changed_;
  // Everything below is guarded by mutex_.
  bool released_ = false;
  std::array<MethodState, std::size(kAllMethods)> methods_{};
  BulkWriteAnswer bulk_answer_;
  int bulk_answer_remaining_ = 0;
  bool bulk_answer_stores_ = false;
};

}  // namespace drevon::devstore::detail
