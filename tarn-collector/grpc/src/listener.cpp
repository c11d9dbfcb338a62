// The OTLP/gRPC listener: gRPC's callback server with one generic reactor per call; the export
// handlers run on the collector's event loops.
#include "tarn/otlp_grpc.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/server_callback.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "google/rpc/retry_info.pb.h"
#include "google/rpc/status.pb.h"
#include "tarn/telemetry.hpp"

namespace tarn::otlp_grpc {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The export methods and their signals.
struct Route {
  std::string_view method;
  Signal signal;
};
constexpr Route kRoutes[] = {
    {"/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", Signal::metrics},
    {"/opentelemetry.proto.collector.trace.v1.TraceService/Export", Signal::traces},
    {"/opentelemetry.proto.collector.logs.v1.LogsService/Export", Signal::logs},
};

// A failed call's status; with a RetryInfo of `retry_seconds` in its details when that is set.
grpc::Status failure(grpc::StatusCode code, std::string message,
                     std::optional<std::uint64_t> retry_seconds = std::nullopt) {
  if (!retry_seconds)
    return grpc::Status(code, message);
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(static_cast<std::int64_t>(*retry_seconds));
  google::rpc::Status status;
  status.set_code(static_cast<int>(code));
  status.set_message(message);
  status.add_details()->PackFrom(retry);
  return grpc::Status(code, message, status.SerializeAsString());
}

// The seconds of an answer's retry-after header (the front end sets 1-2 for 429, 3-5 for 503).
std::uint64_t retry_seconds_of(const http::HttpAnswer& answer, std::uint64_t otherwise) {
  for (const auto& [name, value] : answer.headers) {
    if (name != "retry-after")
      continue;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc() && end == value.data() + value.size())
      return seconds;
  }
  return otherwise;
}

// The status of an export handler's answer.
grpc::Status status_of(const http::HttpAnswer& answer) {
  switch (answer.status) {
    case 200:
      return grpc::Status::OK;
    case 400:
      return failure(grpc::StatusCode::INVALID_ARGUMENT, answer.body);
    case 413:
      return failure(grpc::StatusCode::RESOURCE_EXHAUSTED, answer.body);
    case 429:
      return failure(grpc::StatusCode::UNAVAILABLE, answer.body, retry_seconds_of(answer, 1));
    case 503:
      return failure(grpc::StatusCode::UNAVAILABLE, answer.body, retry_seconds_of(answer, 3));
    case 504:
      return failure(grpc::StatusCode::DEADLINE_EXCEEDED, answer.body);
    default:
      return failure(grpc::StatusCode::INTERNAL, "export failed");
  }
}

// The headers an export handler sees for a gRPC message: an uncompressed protobuf body.
const http::RequestHeaders& grpc_request_headers() {
  static const http::RequestHeaders headers = [] {
    http::RequestHeaders built;
    built.add("content-type", "application/x-protobuf");
    return built;
  }();
  return headers;
}

// The bytes of a received message, as one string.
std::optional<std::string> bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok())
    return std::nullopt;
  std::string bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

using Clock = std::chrono::steady_clock;

// What one export call shares between gRPC's threads, where its reactions run, and the event
// loop that runs its arrival timer and its handler. The reactor lives until OnDone, which gRPC
// calls only after Finish; this state outlives it while the loop still holds work of the call.
struct CallState : std::enable_shared_from_this<CallState> {
  CallState(Listener::Impl& of, asio::any_io_executor on)
      : listener(of), loop(std::move(on)), arrival(loop) {}

  enum class Phase {
    receiving,  // waiting for the request message
    closing,    // the message is in; waiting for the end of the client's stream
    starting,   // the permit is taken; the handler is about to start on the loop
    running,    // the handler runs on the loop; its completion ends the call
    ended,      // Finish was called (or is about to be, by whoever set this)
  };

  // Whether the call still waits for its client: only then does the arrival timer end it.
  bool waiting() const { return phase == Phase::receiving || phase == Phase::closing; }

  std::mutex mutex;
  Phase phase = Phase::receiving;              // guarded by mutex
  bool client_gone = false;                    // guarded by mutex
  std::optional<http::InflightPermit> permit;  // guarded by mutex
  Listener::Impl& listener;
  const asio::any_io_executor loop;
  const Clock::time_point started = Clock::now();
  asio::steady_timer arrival;        // touched on the loop only
  asio::cancellation_signal cancel;  // touched on the loop only
};

}  // namespace

class Listener::Impl final : public grpc::CallbackGenericService {
 public:
  Impl(ListenerOptions options, http::ExportHandlers handlers, http::RouterPtr router)
      : options_(std::move(options)), handlers_(std::move(handlers)), router_(std::move(router)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

  const http::ExportHandler* handler_of(Signal signal) const {
    switch (signal) {
      case Signal::metrics:
        return &handlers_.metrics;
      case Signal::traces:
        return &handlers_.traces;
      case Signal::logs:
        break;
    }
    return &handlers_.logs;
  }
  asio::any_io_executor next_loop() {
    const std::size_t turn = next_loop_.fetch_add(1, std::memory_order_relaxed);
    return options_.loops[turn % options_.loops.size()];
  }

  // A new call is taken unless the listener drains; every call taken is counted until its
  // OnDone, so that the drain can wait for them.
  bool admit() {
    std::lock_guard lock(calls_mutex_);
    if (draining_)
      return false;
    ++live_calls_;
    return true;
  }
  void call_done() noexcept {
    std::lock_guard lock(calls_mutex_);
    if (--live_calls_ == 0 && draining_)
      calls_ended_.notify_all();
  }

  // The calls still waiting for their client, so that the drain can shorten their wait.
  void watch(CallState& call) {
    std::lock_guard lock(calls_mutex_);
    waiting_.insert(&call);
  }
  void unwatch(CallState& call) noexcept {
    std::lock_guard lock(calls_mutex_);
    waiting_.erase(&call);
  }
  // How long a call may wait for its message and the end of its stream: from its start, and no
  // longer than the drain allows.
  Clock::time_point arrival_deadline(Clock::time_point started) const {
    return std::min(started + options_.message_timeout,
                    Clock::time_point(Clock::duration(drain_deadline_.load())));
  }
  // The drain: no new call is taken, and calls still waiting for their message get
  // `drain_message_timeout` at most (each one's timer is woken on its loop and re-armed with the
  // shorter deadline). Then waits until every call taken has ended, or `until`.
  void drain(Clock::time_point until) {
    std::unique_lock lock(calls_mutex_);
    draining_ = true;
    drain_deadline_.store(
        (Clock::now() + options_.drain_message_timeout).time_since_epoch().count());
    for (CallState* call : waiting_) {
      try {
        asio::post(call->loop, [call = call->shared_from_this()] { call->arrival.cancel(); });
      } catch (...) {
        // Not woken, the call still ends at its message timeout.
      }
    }
    calls_ended_.wait_until(lock, until, [this] { return live_calls_ == 0; });
  }

  ListenerOptions options_;
  http::ExportHandlers handlers_;
  http::RouterPtr router_;
  std::atomic<std::size_t> next_loop_{0};
  std::unique_ptr<grpc::Server> server_;
  boost::asio::ip::tcp::endpoint bound_;
  std::once_flag shutdown_once_;

 private:
  std::mutex calls_mutex_;
  std::condition_variable calls_ended_;
  bool draining_ = false;                   // guarded by calls_mutex_
  std::size_t live_calls_ = 0;              // guarded by calls_mutex_
  std::unordered_set<CallState*> waiting_;  // guarded by calls_mutex_
  std::atomic<Clock::rep> drain_deadline_{Clock::time_point::max().time_since_epoch().count()};
};

namespace {

// One export call. gRPC runs its reactions on its threads; its arrival timer and its handler run
// on one event loop. The call reads the request message, then reads on to the end of the
// client's stream (a second message is refused), and only then takes an in-flight permit and
// starts the handler: a client that sends a header and no message, or no end of its stream,
// holds no permit, and the arrival timer ends its call `message_timeout` after its start (sooner
// once the listener drains).
//
// The call ends (Finish) exactly once, by whoever moves its phase to `ended` under the state's
// lock: a reaction, the arrival timer, or the handler's completion on the loop. A read is
// started only under that lock while the call waits, so that none is started after Finish.
// gRPC runs no reaction inline in the thread that starts an operation, so the lock is never
// taken twice by one thread.
//
// Every reaction and every function run on the loop is shielded: an exception (only allocation
// can throw: copying or inflating a message, posting to the loop) ends the call with INTERNAL
// and frees its permit instead of unwinding through gRPC's core or ending a loop.
class ExportCall final : public grpc::ServerGenericBidiReactor {
 public:
  ExportCall(Listener::Impl& listener, grpc::GenericCallbackServerContext* context)
      : listener_(listener), context_(context) {
    for (const Route& route : kRoutes) {
      if (context->method() == route.method)
        signal_ = route.signal;
    }
    if (!signal_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
      return;
    }
    try {
      counted_ = listener_.admit();
      if (counted_) {
        state_ = std::make_shared<CallState>(listener_, listener_.next_loop());
        listener_.watch(*state_);
        asio::post(state_->loop, [this, state = state_] { watch_arrival(this, state); });
      }
    } catch (...) {
      if (state_)
        listener_.unwatch(*state_);
      end(grpc::Status(grpc::StatusCode::INTERNAL, "export failed"));
      return;
    }
    if (!counted_) {  // the listener drains
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    shielded(this, state_, [&] { read_done(ok); });
  }

  void OnCancel() override {
    if (!state_)
      return;
    // The client cancelled (or its deadline passed, or the connection broke). A read still
    // waiting completes, not ok, and ends the call; a running handler is cancelled on its loop
    // and the call ends from there.
    shielded(this, state_, [&] {
      std::shared_ptr<CallState> state = state_;
      std::lock_guard lock(state->mutex);
      state->client_gone = true;
      if (state->phase == CallState::Phase::running)
        asio::post(state->loop, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    });
  }

  void OnWriteDone(bool /*ok*/) override {}

  void OnDone() override {
    if (counted_)
      listener_.call_done();
    delete this;
  }

 private:
  using Phase = CallState::Phase;

  // Runs `body`; an exception ends the call with INTERNAL when the call is still the reaction's
  // to end (a running handler ends it from the loop instead).
  template <class Body>
  static void shielded(ExportCall* call, const std::shared_ptr<CallState>& state,
                       Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      if (leave(*state, {Phase::receiving, Phase::closing, Phase::starting}))
        call->end(grpc::Status(grpc::StatusCode::INTERNAL, "export failed"));
    }
  }

  // Moves the call to `ended` if its phase is one of `from`; true when it did, and the caller
  // is then the one to Finish. The permit is freed and the arrival timer let go.
  static bool leave(CallState& state, std::initializer_list<Phase> from) noexcept {
    std::lock_guard lock(state.mutex);
    if (std::find(from.begin(), from.end(), state.phase) == from.end())
      return false;
    if (state.waiting())
      stop_watching(state);
    state.phase = Phase::ended;
    state.permit.reset();
    return true;
  }

  // The call no longer waits for its client: the drain need not find it, and its timer is woken
  // so that the loop does not keep it. (Called under the state's lock.)
  static void stop_watching(CallState& state) noexcept {
    state.listener.unwatch(state);
    try {
      asio::post(state.loop, [state = state.shared_from_this()] { state->arrival.cancel(); });
    } catch (...) {
      // Without the wake-up the timer still ends within message_timeout, finding nothing to do.
    }
  }

  // On the loop: waits until the arrival deadline, re-armed when the drain shortens it; past it,
  // the call ends. `call` is touched only while the state says the call still waits (before
  // Finish, so before OnDone).
  static void watch_arrival(ExportCall* call, const std::shared_ptr<CallState>& state) {
    try {
      Clock::time_point deadline;
      {
        std::lock_guard lock(state->mutex);
        if (!state->waiting())
          return;
        deadline = state->listener.arrival_deadline(state->started);
      }
      if (Clock::now() < deadline) {
        state->arrival.expires_at(deadline);
        state->arrival.async_wait(
            [call, state](boost::system::error_code) { watch_arrival(call, state); });
        return;
      }
      if (leave(*state, {Phase::receiving, Phase::closing}))
        call->end(
            failure(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(http::kBodyTimeoutText)));
    } catch (...) {
      if (leave(*state, {Phase::receiving, Phase::closing}))
        call->end(grpc::Status(grpc::StatusCode::INTERNAL, "export failed"));
    }
  }

  void read_done(bool ok) {
    const std::shared_ptr<CallState> state = state_;
    Phase phase;
    {
      std::lock_guard lock(state->mutex);
      phase = state->phase;
    }
    if (phase == Phase::receiving) {
      if (!ok) {  // the client went away, or ended its stream without a message
        if (!leave(*state, {Phase::receiving}))
          return;
        if (context_->IsCancelled()) {
          telemetry::process().grpc_export_abandoned(*signal_);
          end_without_count(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        } else {
          end(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
        }
        return;
      }
      std::optional<std::string> body = bytes_of(request_);
      request_.Clear();
      if (!body) {
        if (leave(*state, {Phase::receiving}))
          end(grpc::Status(grpc::StatusCode::INTERNAL, "message could not be read"));
        return;
      }
      std::lock_guard lock(state->mutex);
      if (state->phase != Phase::receiving)
        return;  // the arrival timer ended the call meanwhile
      body_ = std::move(*body);
      state->phase = Phase::closing;
      StartRead(&request_);  // the end of the client's stream, or a second message
      return;
    }
    if (phase != Phase::closing)
      return;  // the read that Finish completed
    if (ok) {
      if (leave(*state, {Phase::closing}))
        end(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "more than one request message"));
      return;
    }
    if (context_->IsCancelled()) {
      if (leave(*state, {Phase::closing})) {
        telemetry::process().grpc_export_abandoned(*signal_);
        end_without_count(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      }
      return;
    }
    start(state);
  }

  // The client's stream is complete: the permit, the message inflated when it was sent
  // compressed, and the handler on its loop.
  void start(const std::shared_ptr<CallState>& state) {
    bool admitted = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->phase != Phase::closing)
        return;
      std::optional<http::InflightPermit> permit = http::take_permit(*listener_.router_);
      stop_watching(*state);
      admitted = permit.has_value();
      state->phase = admitted ? Phase::starting : Phase::ended;
      if (admitted)
        state->permit.emplace(std::move(*permit));
    }
    if (!admitted) {
      end(failure(grpc::StatusCode::UNAVAILABLE, std::string(http::kAtCapacityText),
                  1 + spread_.fetch_add(1, std::memory_order_relaxed) % 2));
      return;
    }
    // A message sent compressed arrives as sent (gRPC's own decompression is off), and gRPC
    // keeps its grpc-encoding to itself: a gzip message is known by its magic bytes, which no
    // protobuf message starts with (they would be field 3 with wire type 7, which does not exist).
    const bool gzip = body_.size() >= 2 && static_cast<unsigned char>(body_[0]) == 0x1f &&
                      static_cast<unsigned char>(body_[1]) == 0x8b;
    if (gzip) {
      Inflated inflated = listener_.options_.inflate(body_, listener_.options_.max_request_bytes);
      if (inflated.outcome != Inflated::Outcome::ok) {
        if (leave(*state, {Phase::starting}))
          end(inflated.outcome == Inflated::Outcome::too_large
                  ? grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 std::string(http::kBodyTooLargeText))
                  : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid gzip message"));
        return;
      }
      body_ = std::move(inflated.bytes);
    }
    run_handler(state);
  }

  // The deadline of the handler: the request deadline, or what is left of the client's own.
  Clock::duration deadline() const {
    auto limit = listener_.options_.request_deadline;
    const auto client = context_->deadline();
    if (client != std::chrono::system_clock::time_point::max()) {
      const auto left = client - std::chrono::system_clock::now();
      limit = std::min<Clock::duration>(limit, std::chrono::duration_cast<Clock::duration>(left));
    }
    return std::max<Clock::duration>(limit, std::chrono::milliseconds(1));
  }

  void run_handler(const std::shared_ptr<CallState>& state) {
    const http::ExportHandler* handler = listener_.handler_of(*signal_);
    const auto limit = deadline();
    asio::post(state->loop, [this, state, handler, limit, body = std::move(body_)]() mutable {
      shielded(this, state, [&] {
        bool gone = false;
        {
          std::lock_guard lock(state->mutex);
          if (state->phase != Phase::starting)
            return;
          gone = state->client_gone;
          if (!gone)
            state->phase = Phase::running;
        }
        if (gone) {  // the client went away before the start
          if (leave(*state, {Phase::starting})) {
            telemetry::process().grpc_export_abandoned(*signal_);
            end_without_count(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
          }
          return;
        }
        try {
          asio::co_spawn(state->loop, guarded(*handler, std::move(body), limit),
                         asio::bind_cancellation_slot(
                             state->cancel.slot(),
                             [this, state](std::exception_ptr error,
                                           std::variant<http::HttpAnswer, bool> outcome) noexcept {
                               state->cancel.slot().clear();
                               finish(state, error, std::move(outcome));
                             }));
        } catch (...) {  // the handler never started: its completion will not come
          if (leave(*state, {Phase::running}))
            end(grpc::Status(grpc::StatusCode::INTERNAL, "export failed"));
        }
      });
    });
  }

  // The handler under its deadline: its answer, or false when the deadline passed first.
  static asio::awaitable<std::variant<http::HttpAnswer, bool>> guarded(
      const http::ExportHandler& handler, std::string body, Clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (handler(grpc_request_headers(), std::move(body)) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0)
      co_return std::get<0>(std::move(outcome));
    co_return false;
  }

  // The handler's completion, on the loop: the answer.
  void finish(const std::shared_ptr<CallState>& state, std::exception_ptr error,
              std::variant<http::HttpAnswer, bool> outcome) noexcept {
    bool gone = false;
    {
      std::lock_guard lock(state->mutex);
      gone = state->client_gone;
      state->phase = Phase::ended;
      state->permit.reset();
    }
    if (gone) {
      telemetry::process().grpc_export_abandoned(*signal_);
      end_without_count(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    grpc::Status status(grpc::StatusCode::INTERNAL, "export failed");
    try {
      if (!error && outcome.index() == 1)
        status = failure(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(http::kDeadlineText));
      else if (!error && std::get<0>(outcome).status != 200)
        status = status_of(std::get<0>(outcome));
      else if (!error)
        status = grpc::Status::OK;
    } catch (...) {  // building the status failed: the call still ends, with INTERNAL
    }
    if (!status.ok()) {
      end(std::move(status));
      return;
    }
    // The Export...ServiceResponse without partial_success: zero bytes.
    telemetry::process().grpc_export_answered(*signal_, 0);
    try {
      grpc::Slice empty;
      response_ = grpc::ByteBuffer(&empty, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    } catch (...) {
      end_without_count(grpc::Status::OK);
    }
  }

  // Ends a call that failed, counted by its code.
  void end(grpc::Status status) noexcept {
    if (signal_)
      telemetry::process().grpc_export_answered(*signal_, static_cast<int>(status.error_code()));
    end_without_count(std::move(status));
  }
  // Finish; should gRPC fail to take the status (copying its text), the call ends without the
  // text: every call must be finished, or the server's shutdown would wait for it. Nothing of the
  // reactor may be touched after it.
  void end_without_count(grpc::Status status) noexcept {
    const grpc::StatusCode code = status.error_code();
    try {
      Finish(std::move(status));
    } catch (...) {
      try {
        Finish(grpc::Status(code, std::string()));
      } catch (...) {  // nothing is left to try
      }
    }
  }

  static inline std::atomic<unsigned> spread_{0};

  Listener::Impl& listener_;
  grpc::GenericCallbackServerContext* context_;
  std::optional<Signal> signal_;
  bool counted_ = false;  // taken by the listener, and counted until OnDone
  std::shared_ptr<CallState> state_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::string body_;  // the request message, once read
};

}  // namespace

grpc::ServerGenericBidiReactor* Listener::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new ExportCall(*this, context);
}

Result<std::unique_ptr<Listener>> Listener::start(ListenerOptions options,
                                                  http::ExportHandlers handlers,
                                                  http::RouterPtr router) {
  if (options.loops.empty() || !options.inflate || !router)
    return fail("OTLP/gRPC listener needs event loops, an inflater and a router");
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handlers), std::move(router));
  const ListenerOptions& o = impl->options_;
  const auto address = o.listen.address();
  const std::string address_text =
      (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
      std::to_string(o.listen.port());

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address_text, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(impl.get());
  const int max_message = static_cast<int>(std::min<std::uint64_t>(o.max_request_bytes, INT32_MAX));
  builder.SetMaxReceiveMessageSize(max_message);
  builder.SetMaxSendMessageSize(1 << 20);
  // Messages reach the listener as sent; it inflates them itself, with its bound.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(o.idle_timeout.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(o.min_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // The listener's own pings, on connections with a call open (the idle limit closes the others):
  // a peer that vanished does not answer, and its calls end. Any number of them may be sent
  // without data, since a call's handler may send none for a while.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS,
                             static_cast<int>(o.keepalive_time.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                             static_cast<int>(o.keepalive_timeout.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, o.max_header_bytes);
  // One listener per port: another process must not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  grpc::ResourceQuota quota("tarn-otlp-grpc");
  quota.Resize(static_cast<std::size_t>(o.memory_quota_bytes));
  quota.SetMaxThreads(o.max_threads);
  builder.SetResourceQuota(quota);

  impl->server_ = builder.BuildAndStart();
  if (!impl->server_ || port <= 0)
    return fail("cannot listen for OTLP/gRPC");
  impl->bound_ = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  shutdown();
}

boost::asio::ip::tcp::endpoint Listener::local_endpoint() const {
  return impl_->bound_;
}

void Listener::shutdown() {
  std::call_once(impl_->shutdown_once_, [this] {
    // Calls in progress run to their answers (each within its deadline; a call still waiting for
    // its message within the drain's bound), and nothing new is taken meanwhile. Then gRPC's
    // server stops; connections still open after a second more are closed (gRPC's graceful
    // GOAWAY would otherwise wait 20 s for a peer that answers no ping).
    impl_->drain(Clock::now() + impl_->options_.request_deadline + std::chrono::seconds(10));
    impl_->server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server_->Wait();
  });
}

}  // namespace tarn::otlp_grpc
