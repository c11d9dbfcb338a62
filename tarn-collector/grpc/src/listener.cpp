// The OTLP/gRPC listener: gRPC's callback server with one generic reactor per call; the export
// handlers run on the collector's event loops.
#include "tarn/otlp_grpc.hpp"

#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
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

  ListenerOptions options_;
  http::ExportHandlers handlers_;
  http::RouterPtr router_;
  std::atomic<std::size_t> next_loop_{0};
  std::unique_ptr<grpc::Server> server_;
  boost::asio::ip::tcp::endpoint bound_;
  std::once_flag shutdown_once_;
};

namespace {

// One export call. gRPC calls it on its threads; its handler runs on one event loop. The call
// ends (Finish) exactly once: from the handler's completion on the loop, or at once for a call
// refused before its handler starts. gRPC deletes nothing until OnDone, which comes after
// Finish; the state the loop's coroutine touches is shared and outlives the reactor if need be.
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
    std::optional<http::InflightPermit> permit = http::take_permit(*listener_.router_);
    if (!permit) {
      end(failure(grpc::StatusCode::UNAVAILABLE, std::string(http::kAtCapacityText),
                  1 + spread_.fetch_add(1, std::memory_order_relaxed) % 2));
      return;
    }
    shared_->permit.emplace(std::move(*permit));
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the client went away, or ended its stream without a message
      shared_->permit.reset();
      if (context_->IsCancelled()) {
        telemetry::process().grpc_export_abandoned(*signal_);
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      } else {
        end(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      }
      return;
    }
    std::optional<std::string> body = bytes_of(request_);
    request_.Clear();
    if (!body) {
      shared_->permit.reset();
      end(grpc::Status(grpc::StatusCode::INTERNAL, "message could not be read"));
      return;
    }
    // A message sent compressed arrives as sent (gRPC's own decompression is off), and gRPC
    // keeps its grpc-encoding to itself: a gzip message is known by its magic bytes, which no
    // protobuf message starts with (they would be field 3 with wire type 7, which does not exist).
    const bool gzip = body->size() >= 2 && static_cast<unsigned char>((*body)[0]) == 0x1f &&
                      static_cast<unsigned char>((*body)[1]) == 0x8b;
    if (gzip) {
      Inflated inflated = listener_.options_.inflate(*body, listener_.options_.max_request_bytes);
      if (inflated.outcome != Inflated::Outcome::ok) {
        shared_->permit.reset();
        end(inflated.outcome == Inflated::Outcome::too_large
                ? grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               std::string(http::kBodyTooLargeText))
                : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid gzip message"));
        return;
      }
      *body = std::move(inflated.bytes);
    }
    run_handler(std::move(*body));
  }

  void OnCancel() override {
    // The client cancelled (or its deadline passed, or the connection broke): the handler is
    // cancelled on its loop; the call still ends with Finish from there.
    std::shared_ptr<Shared> shared = shared_;
    std::lock_guard lock(shared->mutex);
    shared->client_gone = true;
    if (shared->loop)
      asio::post(*shared->loop,
                 [shared] { shared->cancel.emit(asio::cancellation_type::terminal); });
  }

  void OnWriteDone(bool /*ok*/) override {}

  void OnDone() override { delete this; }

 private:
  // What the call shares with the handler's coroutine on its loop.
  struct Shared {
    std::mutex mutex;
    std::optional<asio::any_io_executor> loop;  // set once the handler is started
    bool client_gone = false;
    asio::cancellation_signal cancel;  // touched on the loop only
    std::optional<http::InflightPermit> permit;
  };

  // The deadline of the handler: the request deadline, or what is left of the client's own.
  std::chrono::steady_clock::duration deadline() const {
    auto limit = listener_.options_.request_deadline;
    const auto client = context_->deadline();
    if (client != std::chrono::system_clock::time_point::max()) {
      const auto left = client - std::chrono::system_clock::now();
      limit = std::min<std::chrono::steady_clock::duration>(
          limit, std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    return std::max<std::chrono::steady_clock::duration>(limit, std::chrono::milliseconds(1));
  }

  void run_handler(std::string body) {
    const asio::any_io_executor loop = listener_.next_loop();
    const http::ExportHandler* handler = listener_.handler_of(*signal_);
    const auto limit = deadline();
    std::shared_ptr<Shared> shared = shared_;
    // Posted under the lock that OnCancel takes: a cancel seen after this is posted after it,
    // once the slot is connected; one seen before is found by the posted start.
    std::lock_guard lock(shared->mutex);
    shared->loop = loop;
    asio::post(loop, [this, shared, loop, handler, limit, body = std::move(body)]() mutable {
      {
        std::lock_guard started(shared->mutex);
        if (shared->client_gone) {
          shared->permit.reset();
          finish(nullptr, false);
          return;
        }
      }
      asio::co_spawn(
          loop, guarded(*handler, std::move(body), limit),
          asio::bind_cancellation_slot(
              shared->cancel.slot(), [this, shared](std::exception_ptr error,
                                                    std::variant<http::HttpAnswer, bool> outcome) {
                shared->cancel.slot().clear();
                shared->permit.reset();
                finish(error, std::move(outcome));
              }));
    });
  }

  // The handler under its deadline: its answer, or false when the deadline passed first.
  static asio::awaitable<std::variant<http::HttpAnswer, bool>> guarded(
      const http::ExportHandler& handler, std::string body,
      std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (handler(grpc_request_headers(), std::move(body)) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0)
      co_return std::get<0>(std::move(outcome));
    co_return false;
  }

  void finish(std::exception_ptr error, std::variant<http::HttpAnswer, bool> outcome) {
    bool gone = false;
    {
      std::lock_guard lock(shared_->mutex);
      gone = shared_->client_gone;
    }
    if (gone) {
      telemetry::process().grpc_export_abandoned(*signal_);
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    if (error) {
      end(grpc::Status(grpc::StatusCode::INTERNAL, "export failed"));
      return;
    }
    if (outcome.index() == 1) {
      end(failure(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(http::kDeadlineText)));
      return;
    }
    const http::HttpAnswer& answer = std::get<0>(outcome);
    if (answer.status == 200) {
      // The Export...ServiceResponse without partial_success: zero bytes.
      telemetry::process().grpc_export_answered(*signal_, 0);
      grpc::Slice empty;
      response_ = grpc::ByteBuffer(&empty, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    end(status_of(answer));
  }

  // Ends a call that failed, counted by its code.
  void end(grpc::Status status) {
    if (signal_)
      telemetry::process().grpc_export_answered(*signal_, static_cast<int>(status.error_code()));
    Finish(std::move(status));
  }

  static inline std::atomic<unsigned> spread_{0};

  Listener::Impl& listener_;
  grpc::GenericCallbackServerContext* context_;
  std::optional<Signal> signal_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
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
    // Calls in progress run to their answers (each within its deadline); a little more is
    // allowed for the answers to leave before gRPC cancels what is left.
    impl_->server_->Shutdown(std::chrono::system_clock::now() + impl_->options_.request_deadline +
                             std::chrono::seconds(10));
    impl_->server_->Wait();
  });
}

}  // namespace tarn::otlp_grpc
