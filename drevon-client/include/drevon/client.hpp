// The Drevon store client: the endpoint rule, the trusted roots, the channel, the calls the
// collector makes, and the bridge that lets asio coroutines await grpc++ callback calls.
//
// grpc++ completes calls on its own threads. The bridge posts every completion back to the
// executor of the awaiting coroutine and wires that coroutine's cancellation slot to
// `ClientContext::TryCancel()`, so no thread ever blocks on the network. Run the awaiting
// coroutines on a strand: cancellation slots are safe only when cancelling and completing happen
// on one strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drevon/message_limits.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "tarn/error.hpp"

namespace drevon {

namespace asio = boost::asio;

// Turns off grpc's and protobuf's own log output (they write to standard error otherwise). The
// collector's main calls it first thing.
void silence_library_logging();

// ---------------------------------------------------------------------------------------------
// Endpoint

inline constexpr std::string_view kHttpsRequired =
    "Drevon credentials and bearer tokens require HTTPS; plaintext HTTP is allowed only for a "
    "numeric loopback address";

// Where the store is, as the channel needs it.
struct Endpoint {
  bool tls = true;
  std::string host;    // the endpoint's host without brackets: the TLS server name
  std::string target;  // the gRPC target, "host:port" (brackets kept for IPv6)
};

// Parses the configured endpoint URI and applies the HTTPS rule: "https" with any host, or
// "http" with a numeric loopback host (IPv4 127.0.0.0/8 or ::1). Everything else, including an
// endpoint without a scheme, fails with kHttpsRequired.
tarn::Result<Endpoint> parse_endpoint(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Trusted roots

// Where the operating system's trusted root certificates are.
struct TrustStoreLocations {
  std::string cert_file;  // SSL_CERT_FILE; empty when not set
  std::string cert_dirs;  // SSL_CERT_DIR: directories separated by ':'; empty when not set
  std::string default_file = "/etc/ssl/certs/ca-certificates.crt";

  static TrustStoreLocations from_environment();
};

// The trusted roots as one PEM text: the certificates of `cert_file` when set, else of the
// regular files in the `cert_dirs` directories (files without a certificate are skipped), else
// of `default_file`. Finding no certificate is an error: grpc would otherwise fall back to its
// own bundle without a word.
tarn::Result<std::string> load_trusted_roots(const TrustStoreLocations& locations);

// ---------------------------------------------------------------------------------------------
// Channel

// The message limits, kMaxMessageBytes and kCredentialMessageBytes, are in message_limits.hpp.

struct ChannelOptions {
  TrustStoreLocations trust = TrustStoreLocations::from_environment();
  // The longest start-up waits for the connection before it gives up, so that a peer that
  // accepts TCP but never answers cannot hang start-up.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(30);
  // false: return the channel without connecting; it connects at its first call.
  bool connect_now = true;
};

// Opens the channel (TLS for "https", with the loaded roots and the endpoint host as server
// name; plaintext HTTP/2 otherwise) and connects now: fails on the first connection failure
// (refused, TLS) and when `connect_limit` passes. Blocks the calling thread: call it before the
// io_context serves.
tarn::Result<std::shared_ptr<grpc::Channel>> open_channel(const Endpoint& endpoint,
                                                          const ChannelOptions& options);

// ---------------------------------------------------------------------------------------------
// Bridge: await grpc++ callback calls on an asio executor
//
// A store operation (one call, or the three calls of the put sequence) runs on grpc's threads
// from start to end: each call is started from the completion of the one before, and only the
// end of the whole operation is posted to the awaiting executor. Cancelling the awaiting
// operation cancels the call in flight and starts no further one. An operation may run under
// local limits (CallLimits); nothing about them is sent to the store.

// The end of one call: the response, or the gRPC status it failed with.
template <class Response>
using CallResult = tarn::Expected<Response, grpc::Status>;

// The end of an operation under CallLimits: its CallResult, or nothing when the time limit passed
// first (the call in flight was then cancelled and has ended).
template <class Response>
using LimitedResult = std::optional<CallResult<Response>>;

// Local limits of one operation.
struct CallLimits {
  // When this passes, the call in flight is cancelled and the operation ends with nothing.
  std::chrono::steady_clock::duration total{};
  // When set, the calls wait for the channel to connect (grpc's wait-for-ready) instead of failing
  // at once while it reconnects; the channel is looked at this often, and an operation that finds
  // it not connected ends with UNAVAILABLE "Drevon store unreachable". Zero: calls fail at once
  // while the channel is not connected (grpc's default).
  std::chrono::steady_clock::duration reconnect_wait{};
};

// The status of an operation that gave up waiting for the channel.
inline constexpr std::string_view kUnreachableMessage = "Drevon store unreachable";

namespace detail {

// What grpc's threads and the awaiting executor share about one operation: the ClientContext of
// the call in flight, and why the operation was stopped. Thread-safe.
class CallControl {
 public:
  enum class Stop { none, cancelled, deadline, unreachable };

  // Makes `context` the call in flight. False when the operation has been stopped: then no call
  // may start.
  bool begin(grpc::ClientContext* context) {
    const std::lock_guard lock(mutex_);
    if (stop_ != Stop::none)
      return false;
    current_ = context;
    return true;
  }
  // Stops the operation (the first reason counts): the call in flight is cancelled, grpc then
  // ends it with CANCELLED, and no further call starts. Ignored once the operation has ended.
  void stop(Stop reason) {
    grpc::ClientContext* current = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (ended_ || stop_ != Stop::none)
        return;
      stop_ = reason;
      current = current_;
    }
    // Outside the lock: grpc may run completions inline.
    if (current != nullptr)
      current->TryCancel();
  }
  // Marks the operation ended and tells why it was stopped, if it was.
  Stop end() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    return stop_;
  }

 private:
  std::mutex mutex_;
  grpc::ClientContext* current_ = nullptr;
  Stop stop_ = Stop::none;
  bool ended_ = false;
};

// One operation: the awaiting handler, an executor that tracks work on the handler's executor,
// the handler's cancellation slot, the optional limit timer and the CallControl. `complete` runs
// on any thread; everything else on the handler's executor. The handler receives a
// LimitedResult<Response> when `kLimited`, else the CallResult<Response> (an operation without a
// time limit always has one).
template <class Response, class Handler, bool kLimited>
class Operation : public std::enable_shared_from_this<Operation<Response, Handler, kLimited>> {
 public:
  using Outcome = LimitedResult<Response>;

  Operation(Handler handler, std::shared_ptr<grpc::Channel> channel, CallLimits limits)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(*handler_),
                               asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(*handler_)),
        channel_(std::move(channel)),
        limits_(limits) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  virtual ~Operation() {
    // Only when the completion never ran (its executor was destroyed first).
    if (slot_.is_connected())
      slot_.clear();
  }

  // Connects the cancellation slot and starts the limit timer. Call once, on the handler's
  // executor, before the first call starts.
  void arm() {
    if (slot_.is_connected())
      slot_.template emplace<Canceller>(&control_);
    if (limits_.total > std::chrono::steady_clock::duration::zero()) {
      give_up_ = std::chrono::steady_clock::now() + limits_.total;
      timer_.emplace(asio::get_associated_executor(*handler_));
      wait_for_check();
    }
  }

  // A new context for the next call, with wait-for-ready when the limits ask for it.
  std::unique_ptr<grpc::ClientContext> new_context() const {
    auto context = std::make_unique<grpc::ClientContext>();
    if (limits_.reconnect_wait > std::chrono::steady_clock::duration::zero())
      context->set_wait_for_ready(true);
    return context;
  }

  CallControl& control() { return control_; }

  // Ends the operation with `result` on the handler's executor. Runs on any thread.
  void complete(CallResult<Response> result) {
    Outcome outcome;
    switch (control_.end()) {
      case CallControl::Stop::deadline:
        break;  // nothing: the limit passed first
      case CallControl::Stop::unreachable:
        outcome.emplace(tarn::Unexpected(
            grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kUnreachableMessage))));
        break;
      default:
        outcome.emplace(std::move(result));
    }
    // Post through a copy that tracks work: the io_context cannot run out of work, and so be
    // destroyed, while this (foreign) thread still holds anything that belongs to it.
    auto executor = executor_;
    asio::post(executor, [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
      if (self->timer_)
        self->timer_->cancel();
      if (self->slot_.is_connected())
        self->slot_.clear();
      self->slot_ = {};
      auto handler = std::move(*self->handler_);
      self->handler_.reset();
      if constexpr (kLimited)
        std::move(handler)(std::move(outcome));
      else
        std::move(handler)(std::move(*outcome));
    });
  }

  // The same for an operation that ends before any call started (the status of the call that
  // could not start).
  void complete_unstarted(grpc::Status status) { complete(tarn::Unexpected(std::move(status))); }

 private:
  struct Canceller {
    CallControl* control;
    void operator()(asio::cancellation_type type) const {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        control->stop(CallControl::Stop::cancelled);
      }
    }
  };
  using TrackedExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;

  // Waits for the next look at the channel, or for the limit.
  void wait_for_check() {
    auto until = give_up_;
    const bool checking = limits_.reconnect_wait > std::chrono::steady_clock::duration::zero();
    if (checking)
      until = std::min(until, std::chrono::steady_clock::now() + limits_.reconnect_wait);
    timer_->expires_at(until);
    timer_->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec)
        return;  // the operation ended
      if (std::chrono::steady_clock::now() >= self->give_up_) {
        self->control_.stop(CallControl::Stop::deadline);
      } else if (self->channel_ && self->channel_->GetState(false) != GRPC_CHANNEL_READY) {
        self->control_.stop(CallControl::Stop::unreachable);
      } else {
        self->wait_for_check();
      }
    });
  }

  std::optional<Handler> handler_;
  TrackedExecutor executor_;
  asio::cancellation_slot slot_;
  std::shared_ptr<grpc::Channel> channel_;
  CallLimits limits_;
  CallControl control_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point give_up_;
};

// The status of a call that was not started because its operation had been stopped.
inline grpc::Status not_started_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "store operation cancelled");
}

// One unary call.
template <class Request, class Response, class Handler, bool kLimited, class Start>
class UnaryOperation final : public Operation<Response, Handler, kLimited> {
 public:
  UnaryOperation(Handler handler, std::shared_ptr<grpc::Channel> channel, CallLimits limits,
                 std::shared_ptr<const Request> request, Start start)
      : Operation<Response, Handler, kLimited>(std::move(handler), std::move(channel), limits),
        request_(std::move(request)),
        start_(std::move(start)) {}

  void run(std::unique_ptr<grpc::ClientContext> context) {
    this->arm();
    context_ = std::move(context);
    if (!this->control().begin(context_.get())) {
      this->complete_unstarted(not_started_status());
      return;
    }
    start_(context_.get(), request_.get(), &response_,
           [self = std::static_pointer_cast<UnaryOperation>(this->shared_from_this())](
               grpc::Status status) {
             if (status.ok())
               self->complete(std::move(self->response_));
             else
               self->complete(tarn::Unexpected(std::move(status)));
           });
  }

 private:
  std::shared_ptr<const Request> request_;
  Start start_;
  std::unique_ptr<grpc::ClientContext> context_;
  Response response_;
};

// Writes `messages` on a client stream, closes its side, and reports the call's end.
template <class Request, class Response>
class StreamWriter final : public grpc::ClientWriteReactor<Request> {
 public:
  using Done = std::function<void(grpc::Status)>;
  explicit StreamWriter(std::vector<Request> messages) : messages_(std::move(messages)) {}

  // `start(reactor)` makes the call on the context; the writes then begin.
  template <class Start>
  void run(Start& start, Response* response, Done done) {
    done_ = std::move(done);
    start(response, this);
    write_next();
    this->StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (ok && next_ < messages_.size())
      write_next();
    // After the last message the stream is closed. When a write fails, the call has ended;
    // OnDone follows with its status.
  }
  void OnDone(const grpc::Status& status) override {
    Done done = std::move(done_);
    done(status);  // may destroy this writer
  }

 private:
  // The next message; the last one goes with the close of the stream (one write, not two).
  void write_next() {
    if (messages_.empty()) {
      this->StartWritesDone();
    } else if (next_ + 1 < messages_.size()) {
      this->StartWrite(&messages_[next_++]);
    } else {
      this->StartWriteLast(&messages_[next_++], grpc::WriteOptions());
    }
  }

  std::vector<Request> messages_;
  std::size_t next_ = 0;
  Done done_;
};

// One client-streaming call.
template <class Request, class Response, class Handler, bool kLimited, class Start>
class StreamOperation final : public Operation<Response, Handler, kLimited> {
 public:
  StreamOperation(Handler handler, std::shared_ptr<grpc::Channel> channel, CallLimits limits,
                  std::vector<Request> messages, Start start)
      : Operation<Response, Handler, kLimited>(std::move(handler), std::move(channel), limits),
        writer_(std::move(messages)),
        start_(std::move(start)) {}

  void run(std::unique_ptr<grpc::ClientContext> context) {
    this->arm();
    context_ = std::move(context);
    if (!this->control().begin(context_.get())) {
      this->complete_unstarted(not_started_status());
      return;
    }
    auto start = [this](Response* response, grpc::ClientWriteReactor<Request>* reactor) {
      start_(context_.get(), response, reactor);
    };
    writer_.run(start, &response_,
                [self = std::static_pointer_cast<StreamOperation>(this->shared_from_this())](
                    grpc::Status status) {
                  if (status.ok())
                    self->complete(std::move(self->response_));
                  else
                    self->complete(tarn::Unexpected(std::move(status)));
                });
  }

 private:
  StreamWriter<Request, Response> writer_;
  Start start_;
  std::unique_ptr<grpc::ClientContext> context_;
  Response response_;
};

}  // namespace detail

// Starts a unary call and completes with its CallResult<Response> (its LimitedResult<Response>
// when `limits` is given). `start` is called once as start(ClientContext*, const Request*,
// Response*, std::function<void(grpc::Status)>), for example a lambda calling
// `stub->async()->Method(...)`. `channel` is looked at for CallLimits::reconnect_wait only.
// Cancelling the awaiting operation cancels the call.
template <class Response, class Request, class Start, class CompletionToken>
auto async_unary_call(std::unique_ptr<grpc::ClientContext> context,
                      std::shared_ptr<const Request> request, Start start,
                      std::shared_ptr<grpc::Channel> channel, CallLimits limits,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(LimitedResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context,
         std::shared_ptr<const Request> request, Start start, std::shared_ptr<grpc::Channel> channel,
         CallLimits limits) {
        using Op = detail::UnaryOperation<Request, Response, decltype(handler), true, Start>;
        auto op = std::make_shared<Op>(std::move(handler), std::move(channel), limits,
                                       std::move(request), std::move(start));
        op->run(std::move(context));
      },
      token, std::move(context), std::move(request), std::move(start), std::move(channel), limits);
}

template <class Response, class Request, class Start, class CompletionToken>
auto async_unary_call(std::unique_ptr<grpc::ClientContext> context, Request request, Start start,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(CallResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context, Request request, Start start) {
        using Op = detail::UnaryOperation<Request, Response, decltype(handler), false, Start>;
        auto op = std::make_shared<Op>(std::move(handler), nullptr, CallLimits{},
                                       std::make_shared<const Request>(std::move(request)),
                                       std::move(start));
        op->run(std::move(context));
      },
      token, std::move(context), std::move(request), std::move(start));
}

// Starts a client-streaming call that sends `messages` in order, then closes its side, and
// completes with its CallResult<Response>. `start` is called once as
// start(ClientContext*, Response*, grpc::ClientWriteReactor<Request>*). The first failed write
// ends the writing; the call's status follows. Cancelling the awaiting operation cancels the call.
template <class Response, class Request, class Start, class CompletionToken>
auto async_client_stream_call(std::unique_ptr<grpc::ClientContext> context,
                              std::vector<Request> messages, Start start, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(CallResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context, std::vector<Request> messages,
         Start start) {
        using Op = detail::StreamOperation<Request, Response, decltype(handler), false, Start>;
        auto op = std::make_shared<Op>(std::move(handler), nullptr, CallLimits{},
                                       std::move(messages), std::move(start));
        op->run(std::move(context));
      },
      token, std::move(context), std::move(messages), std::move(start));
}

namespace detail {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> operation, std::optional<T>& result) {
  // This coroutine is its own thread of execution: its cancellation ends the call, which then
  // reports CANCELLED as its result instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  result.emplace(co_await std::move(operation));
}

}  // namespace detail

// Races `operation` against a local timer of `limit`. Returns the operation's result, or nothing
// when the timer ran out first; the operation was then cancelled and has finished. Cancelling
// the awaiting coroutine cancels the operation and returns the result it ends with. Nothing
// about the limit is sent to the store. (The store calls below take CallLimits instead, which
// costs less.)
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  std::optional<T> result;
  auto [order, failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::store_result(std::move(operation), result),
                         asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (failure)
    std::rethrow_exception(failure);  // only allocation failures get here
  if (order[0] == 1 && !timer_error)
    co_return std::nullopt;
  co_return std::move(result);
}

// ---------------------------------------------------------------------------------------------
// Calls

// Exchanges client credentials for an access token. The call carries no metadata of its own
// and keeps the CredentialService message limits.
asio::awaitable<CallResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request);
// The same under local limits.
asio::awaitable<LimitedResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request,
    CallLimits limits);

// An ObjectService client that adds the metadata entry `authorization` with the given value to
// every call. Cheap to copy; clients made from one stub share it.
class ObjectClient {
 public:
  // A client with a stub of its own on a copy of the channel.
  ObjectClient(std::shared_ptr<grpc::Channel> channel, std::string authorization);
  // A client on a stub made once for `channel`.
  ObjectClient(std::shared_ptr<grpc::Channel> channel,
               std::shared_ptr<v1::ObjectService::Stub> stub, std::string authorization);

  asio::awaitable<CallResult<v1::BulkWriteResponse>> bulk_write(v1::BulkWriteRequest request);
  // One BulkWrite under local limits; the request is shared, not copied.
  asio::awaitable<LimitedResult<v1::BulkWriteResponse>> bulk_write(
      std::shared_ptr<const v1::BulkWriteRequest> request, CallLimits limits);
  asio::awaitable<CallResult<v1::PutToken>> start_put(v1::StartPutRequest request);
  asio::awaitable<CallResult<v1::PutToken>> put(std::vector<v1::PutRequest> messages);
  asio::awaitable<CallResult<v1::MutationReceipt>> put_end(v1::PutToken token);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const std::shared_ptr<v1::ObjectService::Stub>& stub() const { return stub_; }
  const std::string& authorization() const { return authorization_; }

 private:
  std::unique_ptr<grpc::ClientContext> new_context() const;

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<v1::ObjectService::Stub> stub_;
  std::string authorization_;
};

// The put sequence: StartPut, one Put stream of one message per chunk (each carrying the
// StartPut token unchanged), PutEnd with the token Put returned. The first failed call ends the
// sequence with its status; nothing is repeated. When the awaiting coroutine is cancelled, the
// running call is cancelled and no further call starts (the status is then CANCELLED). The
// calls follow one another on grpc's threads; only the end returns to the awaiting executor.
asio::awaitable<CallResult<v1::MutationReceipt>> put_object(ObjectClient client,
                                                            v1::StartPutRequest request,
                                                            std::vector<std::string> chunks);
// The same under local limits, which cover the whole sequence.
asio::awaitable<LimitedResult<v1::MutationReceipt>> put_object(
    ObjectClient client, std::shared_ptr<const v1::StartPutRequest> request,
    std::vector<std::string> chunks, CallLimits limits);

}  // namespace drevon
