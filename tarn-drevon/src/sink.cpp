// The store writes: a group of objects in one BulkWrite call, a single object through the put
// sequence, each store call under a local deadline with bounded retries and strict checks of the
// answers.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <google/protobuf/arena.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "counted_call.hpp"
#include "drevon/bridge.hpp"
#include "drevon/client.hpp"
#include "status_code.hpp"
#include "stubs.hpp"
#include "tarn/drevon.hpp"

namespace tarn {
namespace asio = boost::asio;
namespace v1 = drevon::v1;

namespace {

// Counts the first attempt too, so a write pauses at most three times, by default 200 + 400 + 800
// = 1400 ms in all.
constexpr int kMaxAttempts = 4;
constexpr std::string_view kContentType = "application/json";
constexpr int kWriteMode = 1;

// UNAUTHENTICATED is here because with_retries empties the token cache before the next attempt,
// which then asks for a new token. A code not listed ends the write.
bool is_retryable(grpc::StatusCode code) {
  return code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::ABORTED ||
         code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::UNAUTHENTICATED;
}

v1::ObjectRef object_ref(const ClientConfig& settings, std::string key) {
  v1::ObjectRef ref;
  ref.set_tenant(settings.tenant);
  ref.set_bucket(settings.bucket);
  ref.set_key(std::move(key));
  return ref;
}

}  // namespace

// Every outcome accounted for exactly once, and every one a receipt.
Result<void> check_bulk_response(const v1::BulkWriteResponse& response, std::size_t item_count) {
  // With the count equal to item_count, and the loop below refusing indexes out of range or
  // repeated, each item must have its outcome; no separate search for missing ones is needed. For
  // 3 items, indexes 2, 0, 1 pass and 0, 0, 2 fail at the second 0.
  if (static_cast<std::size_t>(response.outcomes_size()) != item_count)
    return fail("Drevon bulk response is incomplete");
  std::vector<bool> seen(item_count, false);
  for (const v1::BulkOutcome& outcome : response.outcomes()) {
    const std::size_t index = outcome.index();
    // The range test comes first because seen[index] is not bounds-checked.
    if (index >= item_count || seen[index])
      return fail("Drevon bulk response has invalid item identity");
    seen[index] = true;
    // The loop stops at the first fault in response order, so a failure outcome is reported even
    // when a later outcome repeats an index.
    if (outcome.outcome_case() != v1::BulkOutcome::kReceipt)
      return fail("Drevon rejected a metric point; export must be retried");
  }
  return ok();
}

namespace {

// One attempt on a client that carries the authorization: success, a final failure (a checked
// answer, never retried), or a store status that the retry rules look at.
using Attempt = std::function<asio::awaitable<Result<void>>(drevon::ObjectClient client)>;

drevon::CallLimits attempt_limits(const DrevonTiming& timing, const WriteBounds& bounds) {
  return drevon::CallLimits{timing.write_limit, bounds.wait_for_connection
                                                    ? timing.reconnect_wait
                                                    : std::chrono::milliseconds::zero()};
}

asio::awaitable<Result<void>> bulk_attempt(drevon::ObjectClient client,
                                           std::shared_ptr<const v1::BulkWriteRequest> request,
                                           drevon::CallLimits limits) {
  const auto items = static_cast<std::size_t>(request->items_size());
  const CountedCall call(telemetry::StoreMethod::bulk_write);
  auto answer = co_await client.bulk_write(std::move(request), limits);
  // The outer value is missing when the local limit ran out; that becomes a store status so that
  // with_retries treats it like the same code from the store.
  if (!answer) {
    call.ended(telemetry::StoreOutcome::deadline);
    co_return unexpected(
        store_status(grpc::StatusCode::DEADLINE_EXCEEDED, "Drevon bulk write deadline"));
  }
  if (!answer->has_value()) {
    call.ended_with_code(answer->error().error_code());
    co_return unexpected(store_status_of(answer->error()));
  }
  // A failed check carries no store status, which is how with_retries tells a final answer from a
  // failure it may try again.
  Result<void> checked = check_bulk_response(answer->value(), items);
  call.ended(checked ? telemetry::StoreOutcome::ok : telemetry::StoreOutcome::rejected);
  co_return checked;
}

// body is a reference into write_object's frame, which waits until the attempts are done. Each
// attempt copies it into its single chunk, so a retry still has the whole body to send.
asio::awaitable<Result<void>> put_attempt(drevon::ObjectClient client,
                                          std::shared_ptr<const v1::StartPutRequest> request,
                                          const std::string& body, drevon::CallLimits limits) {
  const CountedCall call(telemetry::StoreMethod::put_sequence);
  auto answer = co_await drevon::put_object(std::move(client), std::move(request),
                                            std::vector<std::string>{body}, limits);
  if (!answer) {
    call.ended(telemetry::StoreOutcome::deadline);
    co_return unexpected(
        store_status(grpc::StatusCode::DEADLINE_EXCEEDED, "Drevon write deadline"));
  }
  if (!answer->has_value()) {
    call.ended_with_code(answer->error().error_code());
    co_return unexpected(store_status_of(answer->error()));
  }
  call.ended(telemetry::StoreOutcome::ok);
  co_return ok();  // the receipt is not examined
}

// Runs up to four attempts. `failure_text` names the write in the error that wraps the last
// store status; `method` is the call the retries are counted for.
asio::awaitable<Result<void>> with_retries(std::shared_ptr<DrevonSink> sink, Attempt attempt,
                                           std::string failure_text, telemetry::StoreMethod method,
                                           bool retry_transient, bool stop_when_cancelled) {
  const DrevonTiming& timing = sink->timing();
  // A cancellation that came while no call was in flight reaches no call: with
  // stop_when_cancelled (a bounded write, which runs where cancellation is not thrown) it is
  // looked at before each call starts.
  const auto cancelled = [stop_when_cancelled]() -> asio::awaitable<bool> {
    if (!stop_when_cancelled)
      co_return false;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  };
  for (int number = 0;; ++number) {
    if (co_await cancelled())
      co_return unexpected(
          Error(failure_text, store_status(grpc::StatusCode::CANCELLED, "Drevon write cancelled")));
    // Asked for again on each attempt: the cached token while it is valid, a new one after
    // invalidate_token or expiry. A failure here is returned as it is, without failure_text and
    // without a retry.
    Result<std::string> token = co_await current_token(sink);
    if (!token)
      co_return unexpected(std::move(token).error());
    std::string authorization = "Bearer " + *token;
    if (!is_valid_metadata_value(authorization))
      co_return fail("invalid Drevon authorization value");
    // Getting the token may have suspended on the lock or the exchange, so a cancellation can have
    // arrived since the first look.
    if (co_await cancelled())
      co_return unexpected(
          Error(failure_text, store_status(grpc::StatusCode::CANCELLED, "Drevon write cancelled")));

    Result<void> result = co_await attempt(
        drevon::ObjectClient(sink->channel(), sink->stubs().objects, std::move(authorization)));
    if (result)
      co_return ok();
    const std::optional<StoreStatus>& status = result.error().status();
    if (!status)
      co_return result;  // a checked answer: never retried
    const grpc::StatusCode code = grpc_code(status->code);
    // number starts at 0, so the attempt with number 3 is the fourth and last. Without
    // retry_transient only UNAUTHENTICATED gets past this test.
    if (number + 1 >= kMaxAttempts || !is_retryable(code) ||
        (!retry_transient && code != grpc::StatusCode::UNAUTHENTICATED)) {
      co_return unexpected(Error(failure_text, std::move(result).error()));
    }

    telemetry::process().store_retry(method);
    // Has to happen before the next round, or current_token would hand back the same token while
    // its expiry has not passed.
    if (code == grpc::StatusCode::UNAUTHENTICATED)
      co_await invalidate_token(sink);
    // number is 0, 1 or 2 here, giving retry_pause times 1, 2 or 4. The pause follows an
    // UNAUTHENTICATED too.
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             timing.retry_pause * (1 << number));
    auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // A pause cut short ends the write with the failure of the last attempt, not with a cancelled
    // status.
    if (waited)
      co_return unexpected(Error(failure_text, std::move(result).error()));
  }
}

// The write with its retries, within `bounds`.
asio::awaitable<Result<void>> bounded(std::shared_ptr<DrevonSink> sink, Attempt attempt,
                                      std::string failure_text, telemetry::StoreMethod method,
                                      WriteBounds bounds) {
  // No bound on the whole write: each call still has its own limit. Here cancellation is looked at
  // before calls only when transient failures are not retried; the bounded path below always asks
  // for it.
  if (bounds.within <= std::chrono::milliseconds::zero()) {
    co_return co_await with_retries(std::move(sink), std::move(attempt), std::move(failure_text),
                                    method, bounds.retry_transient, !bounds.retry_transient);
  }
  // failure_text is copied here, not moved, because the error for an exceeded bound needs it after
  // with_retries has ended.
  std::optional<Result<void>> written =
      co_await drevon::with_deadline(with_retries(std::move(sink), std::move(attempt), failure_text,
                                                  method, bounds.retry_transient, true),
                                     bounds.within);
  if (!written) {
    co_return unexpected(
        Error(std::move(failure_text),
              store_status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(kWriteBoundText))));
  }
  co_return std::move(*written);
}

}  // namespace

bool is_valid_metadata_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // char may be signed: without the cast a byte such as 0xC3 would be negative and count as
    // below 32. As 195 it passes.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

asio::awaitable<Result<void>> bulk_write(std::shared_ptr<DrevonSink> sink,
                                         std::vector<StoredObject> group, WriteBounds bounds) {
  if (group.empty())
    co_return ok();
  // The items are built once, every message and short string of them on one arena (the bodies
  // are moved in), and every attempt sends the same request.
  auto arena = std::make_shared<google::protobuf::Arena>();
  v1::BulkWriteRequest* request =
      google::protobuf::Arena::CreateMessage<v1::BulkWriteRequest>(arena.get());
  request->mutable_items()->Reserve(static_cast<int>(group.size()));
  for (StoredObject& object : group) {
    v1::ObjectWrite* write = request->add_items()->mutable_write();
    v1::ObjectRef* ref = write->mutable_object();
    ref->set_tenant(sink->settings().tenant);
    ref->set_bucket(sink->settings().bucket);
    ref->set_key(std::move(object.key));
    write->set_body(std::move(object.body));
    write->set_content_type(kContentType.data(), kContentType.size());
    write->set_write_mode(kWriteMode);
  }
  group.clear();
  // Points at the request but owns the arena: the message is freed with the arena when the last
  // copy of this pointer goes, including the copy each attempt takes.
  const std::shared_ptr<const v1::BulkWriteRequest> shared(arena, request);
  const drevon::CallLimits limits = attempt_limits(sink->timing(), bounds);
  // The lambda refers to shared in this coroutine's frame, so bounded must be awaited here and not
  // handed off to run on its own.
  co_return co_await bounded(
      sink,
      [&shared, limits](drevon::ObjectClient client) {
        return bulk_attempt(std::move(client), shared, limits);
      },
      "Drevon bulk write failed", telemetry::StoreMethod::bulk_write, bounds);
}

asio::awaitable<Result<void>> write_object(std::shared_ptr<DrevonSink> sink, std::string key,
                                           std::string body, WriteBounds bounds) {
  v1::StartPutRequest request;
  *request.mutable_object() = object_ref(sink->settings(), std::move(key));
  request.set_content_type(std::string(kContentType));
  request.set_write_mode(kWriteMode);
  // Calling the mutable accessor marks this field as present in the message, though nothing is set
  // inside it.
  request.mutable_case_5();
  const std::shared_ptr<const v1::StartPutRequest> shared =
      std::make_shared<const v1::StartPutRequest>(std::move(request));
  const drevon::CallLimits limits = attempt_limits(sink->timing(), bounds);
  // shared and body are captured by reference from this frame; they stay valid because the write
  // is awaited here to its end.
  co_return co_await bounded(
      sink,
      [&shared, &body, limits](drevon::ObjectClient client) {
        return put_attempt(std::move(client), shared, body, limits);
      },
      "Drevon object write failed", telemetry::StoreMethod::put_sequence, bounds);
}

}  // namespace tarn
