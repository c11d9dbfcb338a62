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
};

// Opens the channel (TLS for "https", with the loaded roots and the endpoint host as server
// name; plaintext HTTP/2 otherwise) and connects now: fails on the first connection failure
// (refused, TLS) and when `connect_limit` passes. Blocks the calling thread: call it before the
// io_context serves.
tarn::Result<std::shared_ptr<grpc::Channel>> open_channel(const Endpoint& endpoint,
                                                          const ChannelOptions& options);

// ---------------------------------------------------------------------------------------------
// Bridge: await grpc++ callback calls on an asio executor

// The end of one call: the response, or the gRPC status it failed with.
template <class Response>
using CallResult = tarn::Expected<Response, grpc::Status>;

namespace detail {

// What every call keeps until grpc is done with it: the context, the handler of the awaiting
// operation and an executor that tracks work on the handler's executor. `finish` runs on any
// thread.
template <class Response, class Handler>
class CallCompletion {
 public:
  CallCompletion(Handler handler, std::unique_ptr<grpc::ClientContext> context)
      : context_(std::move(context)),
        handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(*handler_),
                               asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(*handler_)) {
    if (slot_.is_connected()) {
      slot_.template emplace<Canceller>(context_.get());
    }
  }
  CallCompletion(const CallCompletion&) = delete;
  CallCompletion& operator=(const CallCompletion&) = delete;
  ~CallCompletion() {
    // Only when the completion never ran (its executor was destroyed first).
    if (slot_.is_connected())
      slot_.clear();
  }

  grpc::ClientContext* context() { return context_.get(); }

  // Hands the result to the awaiting operation on its own executor. `self` keeps the call's
  // state alive until then.
  static void finish(std::shared_ptr<CallCompletion> self, CallResult<Response> result) {
    // Post through a copy that tracks work: the io_context cannot run out of work, and so be
    // destroyed, while this (foreign) thread still holds anything that belongs to it.
    auto executor = self->executor_;
    asio::post(executor, [self = std::move(self), result = std::move(result)]() mutable {
      if (self->slot_.is_connected())
        self->slot_.clear();
      self->slot_ = {};
      auto handler = std::move(*self->handler_);
      self->handler_.reset();
      std::move(handler)(std::move(result));
    });
  }

 private:
  struct Canceller {
    grpc::ClientContext* context;
    void operator()(asio::cancellation_type type) const {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        context->TryCancel();  // grpc then ends the call with CANCELLED
      }
    }
  };
  using TrackedExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;

  std::unique_ptr<grpc::ClientContext> context_;
  std::optional<Handler> handler_;
  TrackedExecutor executor_;
  asio::cancellation_slot slot_;
};

template <class Request, class Response, class Handler>
struct UnaryCall : CallCompletion<Response, Handler> {
  UnaryCall(Handler handler, std::unique_ptr<grpc::ClientContext> context, Request request)
      : CallCompletion<Response, Handler>(std::move(handler), std::move(context)),
        request(std::move(request)) {}
  Request request;
  Response response;
};

template <class Request, class Response, class Handler>
class StreamCall : public CallCompletion<Response, Handler>,
                   public grpc::ClientWriteReactor<Request> {
 public:
  StreamCall(Handler handler, std::unique_ptr<grpc::ClientContext> context,
             std::vector<Request> messages)
      : CallCompletion<Response, Handler>(std::move(handler), std::move(context)),
        messages_(std::move(messages)) {}

  template <class Start>
  static void run(std::shared_ptr<StreamCall> call, Start& start) {
    StreamCall& self = *call;
    self.self_ = std::move(call);  // released when grpc is done with the reactor
    start(self.context(), &self.response_, static_cast<grpc::ClientWriteReactor<Request>*>(&self));
    self.write_next();
    self.StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (ok)
      write_next();
    // When a write fails, the call has ended; OnDone follows with its status.
  }

  void OnDone(const grpc::Status& status) override {
    auto self = std::move(self_);
    CallResult<Response> result = status.ok() ? CallResult<Response>(std::move(response_))
                                              : CallResult<Response>(tarn::Unexpected(status));
    CallCompletion<Response, Handler>::finish(std::move(self), std::move(result));
  }

 private:
  void write_next() {
    if (next_ < messages_.size()) {
      this->StartWrite(&messages_[next_++]);
    } else {
      this->StartWritesDone();
    }
  }

  std::vector<Request> messages_;
  std::size_t next_ = 0;
  Response response_;
  std::shared_ptr<StreamCall> self_;
};

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> operation, std::optional<T>& result) {
  // This coroutine is its own thread of execution: its cancellation ends the call, which then
  // reports CANCELLED as its result instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  result.emplace(co_await std::move(operation));
}

}  // namespace detail

// Starts a unary call and completes with its CallResult<Response>. `start` is called once as
// start(ClientContext*, const Request*, Response*, std::function<void(grpc::Status)>), for
// example a lambda calling `stub->async()->Method(...)`. Cancelling the awaiting operation
// cancels the call.
template <class Response, class Request, class Start, class CompletionToken>
auto async_unary_call(std::unique_ptr<grpc::ClientContext> context, Request request, Start start,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(CallResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context, Request request, Start start) {
        using Call = detail::UnaryCall<Request, Response, decltype(handler)>;
        auto call =
            std::make_shared<Call>(std::move(handler), std::move(context), std::move(request));
        Call& c = *call;
        start(c.context(), &c.request, &c.response, [call](grpc::Status status) mutable {
          CallResult<Response> result = status.ok()
                                            ? CallResult<Response>(std::move(call->response))
                                            : CallResult<Response>(tarn::Unexpected(status));
          Call::finish(std::move(call), std::move(result));
        });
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
        using Call = detail::StreamCall<Request, Response, decltype(handler)>;
        auto call =
            std::make_shared<Call>(std::move(handler), std::move(context), std::move(messages));
        Call::run(std::move(call), start);
      },
      token, std::move(context), std::move(messages), std::move(start));
}

// Races `operation` against a local timer of `limit`. Returns the operation's result, or nothing
// when the timer ran out first; the operation was then cancelled and has finished. Cancelling
// the awaiting coroutine cancels the operation and returns the result it ends with. Nothing
// about the limit is sent to the store.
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

// An ObjectService client on a copy of the channel that adds the metadata entry
// `authorization` with the given value to every call. Cheap to copy.
class ObjectClient {
 public:
  ObjectClient(std::shared_ptr<grpc::Channel> channel, std::string authorization);

  asio::awaitable<CallResult<v1::BulkWriteResponse>> bulk_write(v1::BulkWriteRequest request);
  asio::awaitable<CallResult<v1::PutToken>> start_put(v1::StartPutRequest request);
  asio::awaitable<CallResult<v1::PutToken>> put(std::vector<v1::PutRequest> messages);
  asio::awaitable<CallResult<v1::MutationReceipt>> put_end(v1::PutToken token);

 private:
  std::unique_ptr<grpc::ClientContext> new_context() const;

  std::shared_ptr<v1::ObjectService::Stub> stub_;
  std::string authorization_;
};

// The put sequence: StartPut, one Put stream of one message per chunk (each carrying the
// StartPut token unchanged), PutEnd with the token Put returned. The first failed call ends the
// sequence with its status; nothing is repeated. When the awaiting coroutine is cancelled, the
// running call is cancelled and no further call starts (the status is then CANCELLED).
asio::awaitable<CallResult<v1::MutationReceipt>> put_object(ObjectClient client,
                                                            v1::StartPutRequest request,
                                                            std::vector<std::string> chunks);

}  // namespace drevon
