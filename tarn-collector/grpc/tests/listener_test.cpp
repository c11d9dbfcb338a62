// The OTLP/gRPC listener against the development store: what it stores (the same objects as the
// HTTP path), how it answers, and its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "captured_log.hpp"
#include "drevon/devstore.hpp"
#include "google/rpc/retry_info.pb.h"
#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "raw_clients.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/otlp_grpc.hpp"
#include "tarn/receiver.hpp"
#include "tarn/signal.hpp"
#include "tarn/telemetry.hpp"
#include "tarn/testing.hpp"

namespace tarn::otlp_grpc {
namespace {

namespace asio = boost::asio;
namespace devstore = drevon::devstore;
namespace fs = std::filesystem;
using devstore::Method;
using namespace std::chrono_literals;

// The id and secret go both into the store's options and into the collector's client configuration
// in SetUp, so the two sides agree on them.
constexpr const char* kClientId = "collector-7";
constexpr const char* kSecret = "s3cret-value";
constexpr const char* kTenant = "acme";
constexpr const char* kBucket = "telemetry";
constexpr std::uint64_t kTime = 1700000000123456789ULL;
// 65,536 bytes. SetUp gives the same figure to the configuration, the router and the listener, and
// the refusal cases build their oversized body from it.
constexpr std::uint64_t kMaxRequestBytes = 64 * 1024;

// The generic stub addresses a method by its full path. Logs leave the switch and reach the return
// below it, so the function returns a value on every path without a default case.
const char* method_of(Signal signal) {
  switch (signal) {
    case Signal::metrics:
      return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
    case Signal::traces:
      return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
    case Signal::logs:
      break;
  }
  return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
}

// An export of `records` records of the signal.
std::string body_of(Signal signal, int records) {
  switch (signal) {
    case Signal::metrics: {
      opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
      auto* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
      metric->set_name("queue.depth");
      for (int i = 0; i < records; ++i) {
        auto* point = metric->mutable_gauge()->add_data_points();
        point->set_time_unix_nano(kTime);
        // The points of one body share name and time and differ in this value alone.
        point->set_as_int(i);
      }
      return request.SerializeAsString();
    }
    case Signal::traces: {
      opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
      auto* scope = request.add_resource_spans()->add_scope_spans();
      for (int i = 0; i < records; ++i) {
        auto* span = scope->add_spans();
        span->set_trace_id(std::string(16, '\x01'));
        // A span id is 8 bytes: seven fixed ones and a last byte that counts from 1. Ids are
        // distinct for up to 256 records; with 257, the last span's i + 1 = 257 is cut to 1 and
        // repeats the first span's id.
        span->set_span_id(std::string(7, '\x02') + static_cast<char>(i + 1));
        span->set_name("GET /items");
        span->set_start_time_unix_nano(kTime);
        span->set_end_time_unix_nano(kTime + 1000);
      }
      return request.SerializeAsString();
    }
    case Signal::logs:
      break;
  }
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* scope = request.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < records; ++i) {
    auto* record = scope->add_log_records();
    record->set_time_unix_nano(kTime);
    record->mutable_body()->set_string_value("line " + std::to_string(i));
  }
  return request.SerializeAsString();
}

// How a call ended, as the client saw it.
struct Ended {
  grpc::Status status;
  std::optional<std::uint64_t> retry_seconds;  // the RetryInfo in the details, if any
};

// The receiver's bounded gzip decoder, as the service wires it.
Inflated inflate(std::string_view compressed, std::uint64_t limit) {
  receiver::DecodedBody decoded =
      receiver::decode_body(receiver::BodyEncoding::gzip, compressed, limit);
  if (decoded.outcome == receiver::DecodeOutcome::decoded)
    return {Inflated::Outcome::ok, std::move(decoded.bytes)};
  // Too large is kept apart from invalid because the listener answers the two differently: the
  // inflation case below expects RESOURCE_EXHAUSTED. Any other failure counts as invalid, and no
  // partly decoded bytes are passed on.
  return {decoded.outcome == receiver::DecodeOutcome::too_large ? Inflated::Outcome::too_large
                                                                : Inflated::Outcome::invalid,
          {}};
}

// gRPC by hand: the header block of an export call, a length-prefixed message, a DATA frame.
std::string call_header(std::uint32_t stream, Signal signal) {
  return http::test::request_headers(stream, "POST", method_of(signal), false,
                                     {{"content-type", "application/grpc"}, {"te", "trailers"}});
}
std::string message(std::string_view bytes, std::size_t announced = 0) {
  const std::size_t length = announced != 0 ? announced : bytes.size();
  std::string framed(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back(static_cast<char>((length >> shift) & 0xff));
  return framed + std::string(bytes);
}
std::string data(std::uint32_t stream, std::string_view payload, bool end_stream) {
  return http::test::frame(http::test::kData, end_stream ? 0x1 : 0x0, stream, payload);
}
// The gRPC status a raw stream ended with: its grpc-status, or -1 (reset, or no answer).
int grpc_status_of(const std::optional<http::test::H2Response>& response) {
  if (!response || response->reset)
    return -1;
  const auto status = response->headers.find("grpc-status");
  return status == response->headers.end() ? -1 : std::stoi(status->second);
}

class GrpcListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = root_.path() / "store";
    options.client_id = kClientId;
    options.client_secret = kSecret;
    auto store = devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);

    auto config = std::make_shared<Config>();
    config->drevon =
        ClientConfig{"http://" + store_->address(), kTenant, kBucket, kClientId, kSecret};
    config->collector_id = "node-1";
    config->max_request_bytes = kMaxRequestBytes;
    config->max_inflight_requests = 2;
    auto sink = connect(io_.get_executor(), config->drevon,
                        DrevonTiming{.retry_pause = std::chrono::milliseconds(1)});
    ASSERT_TRUE(sink) << sink.error().text();
    state_ = std::make_shared<const receiver::ReceiverState>(
        receiver::ReceiverState{std::move(*sink), config});
    router_ = http::make_router(
        receiver::make_export_handlers(state_),
        http::RouterOptions{.max_request_bytes = kMaxRequestBytes, .max_inflight_requests = 2});
    loop_ = std::thread([this] { io_.run(); });
    start_listener();
  }

  // (Re)starts the listener with the test's options, changed by `change`.
  void start_listener(const std::function<void(ListenerOptions&)>& change = nullptr) {
    if (listener_)
      listener_->shutdown();
    listener_.reset();
    ListenerOptions options{
        .listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0),
        .max_request_bytes = kMaxRequestBytes,
        .loops = {io_.get_executor()},
        .inflate = inflate};
    if (change)
      change(options);
    auto listener =
        Listener::start(std::move(options), receiver::make_export_handlers(state_), router_);
    ASSERT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
    port_ = listener_->local_endpoint().port();
    ASSERT_NE(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  // A raw HTTP/2 connection to the listener, its settings acknowledged.
  std::unique_ptr<http::test::H2Client> raw_connection() const {
    auto client = std::make_unique<http::test::H2Client>(port_);
    client->send(http::test::frame(4, 0x1, 0, ""));
    return client;
  }

  // Also runs when an ASSERT in SetUp has returned early, hence the checks for a missing listener
  // and an unstarted thread. The listener goes first, while the loop still runs, so that calls in
  // progress can finish on it. The join is needed because destroying a joinable std::thread ends
  // the process.
  void TearDown() override {
    if (listener_)
      listener_->shutdown();
    listener_.reset();
    work_.reset();
    io_.stop();
    if (loop_.joinable())
      loop_.join();
  }

  // One export call; `gzip` has the client compress the message.
  Ended call(Signal signal, const std::string& body, bool compressed = false,
             std::chrono::milliseconds deadline = 30s,
             std::function<void(grpc::ClientContext&)> during = nullptr) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    if (compressed)
      context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    // The callback runs on a gRPC thread and, like the call itself, uses locals of this function.
    // Waiting on the future below keeps them alive until the call has ended.
    stub_->UnaryCall(&context, method_of(signal), grpc::StubOptions(), &request, &response,
                     [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Runs on the calling thread after the call has started and before its result is awaited,
    // which lets a test act on a call in progress, for example cancel it.
    if (during)
      during(context);
    Ended ended{done.get_future().get(), std::nullopt};
    if (ended.status.ok())
      EXPECT_EQ(response.Length(), 0u);  // the empty Export...ServiceResponse
    google::rpc::Status details;
    // Missing or unparsable details leave retry_seconds empty instead of failing here, so a test
    // that needs the value must check for it. When details do parse, they must repeat the status
    // code of the call.
    if (!ended.status.error_details().empty() &&
        details.ParseFromString(ended.status.error_details())) {
      EXPECT_EQ(details.code(), static_cast<int>(ended.status.error_code()));
      google::rpc::RetryInfo retry;
      // Exactly one detail is expected, and only whole seconds are read from it; a fraction in
      // nanos would be dropped.
      if (details.details_size() == 1 && details.details(0).UnpackTo(&retry))
        ended.retry_seconds = static_cast<std::uint64_t>(retry.retry_delay().seconds());
    }
    return ended;
  }

  // What the store holds: key -> bytes.
  std::map<std::string, std::string> stored() const {
    // Being ordered by key, two of these maps compare equal whatever order the store lists its
    // keys in.
    std::map<std::string, std::string> objects;
    for (const std::string& key : store_->list_keys(kTenant, kBucket))
      objects[key] = *store_->read_object(kTenant, kBucket, key);
    return objects;
  }
  void forget_stored() {
    // The path must match the root set in SetUp, plus tenant and bucket.
    fs::remove_all(root_.path() / "store" / kTenant / kBucket);
    store_->clear_records();
  }

  // The HTTP path's answer to the same body: the handler the front end calls.
  unsigned over_http(Signal signal, std::string body) {
    const http::ExportHandlers handlers = receiver::make_export_handlers(state_);
    const http::ExportHandler& handler = signal == Signal::metrics  ? handlers.metrics
                                         : signal == Signal::traces ? handlers.traces
                                                                    : handlers.logs;
    http::RequestHeaders headers;
    headers.add("content-type", "application/x-protobuf");
    // The handler runs on the loop thread and get() blocks until it answers, so this must not be
    // called from the loop thread itself.
    auto answer = asio::co_spawn(io_, handler(headers, std::move(body)), asio::use_future);
    return answer.get().status;
  }

  testing::TempDir root_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread loop_;
  std::unique_ptr<devstore::DevStore> store_;
  std::shared_ptr<const receiver::ReceiverState> state_;
  http::RouterPtr router_;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  testing::CapturedLog log_;
};

TEST_F(GrpcListenerTest, ExportsStoreWhatTheHttpPathStores) {
  for (Signal signal : kSignals) {
    SCOPED_TRACE(signal_name(signal));
    const std::string body = body_of(signal, 5);
    forget_stored();
    ASSERT_EQ(over_http(signal, body), 200u);
    const auto expected = stored();
    // Without this check, a path that stored nothing would give an empty map, and the comparisons
    // below could pass on two empty maps.
    ASSERT_EQ(expected.size(), 5u);
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(compressed ? "gzip" : "plain");
      // Clears the objects of the previous round, which would otherwise satisfy the comparison
      // even if this call stored nothing.
      forget_stored();
      const Ended ended = call(signal, body, compressed);
      EXPECT_TRUE(ended.status.ok()) << ended.status.error_message();
      EXPECT_FALSE(ended.retry_seconds);
      EXPECT_EQ(stored(), expected);
    }
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(GrpcListenerTest, RefusalsAreMappedToTheirCodes) {
  const std::string oversized(kMaxRequestBytes + 1, '\0');
  // 8,388,608 bytes, 128 times the limit. The compressed form is well under the limit, so the
  // refusal has to come from inflating it.
  const std::string bomb(8 << 20, '\0');  // sent compressed: about 8 KB on the wire
  struct Case {
    std::string name;
    Signal signal;
    std::string body;
    bool compressed;
    grpc::StatusCode code;
  };
  // The 257 spans take about 60 bytes each, some 15 KB in all, so that case is refused for its
  // count and not for its size.
  const Case cases[] = {
      {"not protobuf", Signal::traces, "\xff\xff\xff", false, grpc::StatusCode::INVALID_ARGUMENT},
      {"an invalid span", Signal::traces,
       [] {
         opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
         // Valid protobuf, but the trace id has 5 bytes where OTLP asks for 16, so the refusal
         // comes from checking the span and not from parsing.
         request.add_resource_spans()->add_scope_spans()->add_spans()->set_trace_id("short");
         return request.SerializeAsString();
       }(),
       false, grpc::StatusCode::INVALID_ARGUMENT},
      {"over the message limit", Signal::logs, oversized, false,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"over the limit once inflated", Signal::metrics, bomb, true,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"more spans than an export may hold", Signal::traces, body_of(Signal::traces, 257), false,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = call(c.signal, c.body, c.compressed);
    EXPECT_EQ(ended.status.error_code(), c.code) << ended.status.error_message();
    // In OTLP, RetryInfo on RESOURCE_EXHAUSTED tells the client to try again, which would be
    // pointless for a body that is refused each time.
    EXPECT_FALSE(ended.retry_seconds);
  }
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
  EXPECT_EQ(http::free_permits(*router_), 2u);

  // A method that is not an export.
  grpc::ClientContext context;
  grpc::Slice slice(std::string("x"));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub_->UnaryCall(&context, "/opentelemetry.proto.collector.trace.v1.TraceService/Other",
                   grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GrpcListenerTest, StoreFailureIsUnavailableWithRetryInfo) {
  // The failure is lasting, so the collector's own retries cannot turn the export into a success.
  store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, grpc::StatusCode::UNAVAILABLE);
  const Ended ended = call(Signal::metrics, body_of(Signal::metrics, 3));
  EXPECT_EQ(ended.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(ended.retry_seconds);
  EXPECT_GE(*ended.retry_seconds, 3u);
  EXPECT_LE(*ended.retry_seconds, 5u);
  ASSERT_EQ(log_.lines().size(), 1u);  // the export's one failure event
}

// Two calls hold both permits (their store calls hang) until their client's deadline: a third,
// and an HTTP export, are refused meanwhile; the deadline ends the held calls and frees both.
TEST_F(GrpcListenerTest, PermitsAreSharedAndTheClientDeadlineBounds) {
  store_->hang(Method::StartPut);
  std::vector<std::future<Ended>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [this, i] {
      return call(Signal::logs, body_of(Signal::logs, 1 + i), false, 5s);
    }));
  }
  // The third call may only go out once both others are known to hang in the store; sent earlier,
  // it could take a permit itself and hang too.
  ASSERT_TRUE(store_->wait_for_hanging(Method::StartPut, 2, 10s));
  const Ended refused = call(Signal::traces, body_of(Signal::traces, 1));
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(refused.retry_seconds);
  EXPECT_GE(*refused.retry_seconds, 1u);
  EXPECT_LE(*refused.retry_seconds, 2u);
  // Has to be reached within the 5 s deadline of the held calls, since their permits come back
  // after it.
  EXPECT_EQ(http::free_permits(*router_), 0u);  // the HTTP front end would answer 429 now
  for (auto& call : held)
    EXPECT_EQ(call.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(store_->wait_for_hanging(Method::StartPut, 0, 10s));
  // Polled, because the client can see its deadline pass before the server has released the
  // permits.
  EXPECT_TRUE(testing::eventually([&] { return http::free_permits(*router_) == 2; }, 10s));
}

TEST_F(GrpcListenerTest, ClientCancelEndsTheHandlersStoreCall) {
  store_->hang(Method::BulkWrite);
  // The counter belongs to the whole process and may already have counted other tests' calls, so
  // the test compares it with its value beforehand.
  const auto abandoned = [] {
    return telemetry::process()
        .snapshot()
        .grpc_exports_abandoned[telemetry::index(Signal::metrics)];
  };
  const std::uint64_t before = abandoned();
  const Ended ended = call(Signal::metrics, body_of(Signal::metrics, 2), false, 30s,
                           [this](grpc::ClientContext& c) {
                             // Cancelling only after the store call hangs makes sure the
                             // cancellation meets a handler that is waiting on the store, not one
                             // that has yet to start.
                             EXPECT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 1, 10s));
                             c.TryCancel();
                           });
  EXPECT_EQ(ended.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 0, 10s));
  EXPECT_TRUE(testing::eventually([&] { return abandoned() == before + 1; }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return http::free_permits(*router_) == 2; }, 10s));
  // A cancelled call leaves no log line, unlike a store failure, which leaves one.
  EXPECT_TRUE(log_.lines().empty());
}

// Streams whose message or end has not arrived hold no in-flight permit: exports (over gRPC and
// over HTTP, which share the permits) go on beside them, and each such stream ends
// DEADLINE_EXCEEDED once the message timeout has passed. Without this, a few streams that send
// their header alone would keep every export out for as long as they stay open.
TEST_F(GrpcListenerTest, StreamsWaitingForTheirMessageHoldNoPermitAndEndAtTheTimeout) {
  start_listener([](ListenerOptions& options) { options.message_timeout = 1s; });
  const std::string spans = body_of(Signal::traces, 1);
  struct Case {
    std::string name;
    int connections;
    int streams;       // on each connection
    std::string sent;  // after the header block of each stream
  };
  const Case cases[] = {
      {"the header alone, on one connection", 1, 4, ""},
      {"the header alone, on many connections", 8, 4, ""},
      {"a message without the end of the stream", 1, 4, message(spans)},
      {"a message cut short, the stream left open", 1, 4, message(spans.substr(0, 3), 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_stored();
    std::vector<std::unique_ptr<http::test::H2Client>> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(raw_connection());
      for (int j = 0; j < c.streams; ++j) {
        const std::uint32_t stream = 1 + 2 * static_cast<std::uint32_t>(j);
        clients.back()->send(call_header(stream, Signal::traces) +
                             (c.sent.empty() ? "" : data(stream, c.sent, false)));
      }
    }
    const Ended ended = call(Signal::metrics, body_of(Signal::metrics, 2));
    EXPECT_TRUE(ended.status.ok()) << ended.status.error_message();
    EXPECT_EQ(http::free_permits(*router_), 2u);
    for (auto& client : clients) {
      for (int j = 0; j < c.streams; ++j) {
        EXPECT_EQ(grpc_status_of(client->response(1 + 2 * static_cast<std::uint32_t>(j))),
                  static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
      }
    }
    EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), 2u);  // the two points alone
    EXPECT_EQ(http::free_permits(*router_), 2u);
  }
}

// A call carries exactly one whole message: a second one, or one cut short, is refused and
// nothing of the call is stored.
TEST_F(GrpcListenerTest, AStreamCarriesExactlyOneWholeMessage) {
  const std::string first = body_of(Signal::traces, 2);
  const std::string second = body_of(Signal::logs, 1);
  constexpr int kInvalid = static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT);
  struct Case {
    std::string name;
    std::string frames;  // after the header block of stream 1
    bool header_ends_stream;
    int status;
    std::size_t stored;
  };
  const Case cases[] = {
      {"two messages in two frames",
       data(1, message(first), false) + data(1, message(second), true), false, kInvalid, 0},
      {"two messages in one frame", data(1, message(first) + message(second), true), false,
       kInvalid, 0},
      {"a message cut short", data(1, message(first.substr(0, 10), first.size()), true), false,
       kInvalid, 0},
      {"a message prefix cut short", data(1, message("").substr(0, 3), true), false, kInvalid, 0},
      {"no message", "", true, kInvalid, 0},
      {"one message, the stream's end in a frame of its own",
       data(1, message(first), false) + data(1, "", true), false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_stored();
    auto client = raw_connection();
    std::string header = call_header(1, Signal::traces);
    if (c.header_ends_stream)
      header[4] |= 0x1;  // END_STREAM on the header block
    client->send(header + c.frames);
    EXPECT_EQ(grpc_status_of(client->response(1)), c.status);
    EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), c.stored);
  }
  EXPECT_EQ(http::free_permits(*router_), 2u);
}

// An exception in the listener's own work (here, the inflater failing to allocate) ends that
// call with INTERNAL and frees its permit; the process and the next call go on.
TEST_F(GrpcListenerTest, AnExceptionEndsItsCallWithInternal) {
  std::atomic<int> inflations{0};
  start_listener([&inflations](ListenerOptions& options) {
    options.inflate = [&inflations](std::string_view compressed, std::uint64_t limit) {
      if (inflations++ == 0)
        throw std::bad_alloc();
      return inflate(compressed, limit);
    };
  });
  const std::string body = body_of(Signal::traces, 2);
  EXPECT_EQ(call(Signal::traces, body, true).status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(http::free_permits(*router_), 2u);
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
  const Ended next = call(Signal::traces, body, true);
  EXPECT_TRUE(next.status.ok()) << next.status.error_message();
  EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), 2u);
}

// The drain gives a stream still waiting for its message the drain's bound, not the message
// timeout (nor the 130 s the server's shutdown would wait for calls in progress); and a peer
// that answers no ping (this client reads nothing) does not hold the shutdown either.
TEST_F(GrpcListenerTest, ShutdownEndsAStreamWaitingForItsMessageWithinTheDrainBound) {
  start_listener([](ListenerOptions& options) {
    options.message_timeout = 120s;
    options.drain_message_timeout = 1s;
  });
  auto client = raw_connection();
  client->send(call_header(1, Signal::traces));
  ASSERT_TRUE(call(Signal::metrics, body_of(Signal::metrics, 1)).status.ok());  // it is open
  const auto began = std::chrono::steady_clock::now();
  listener_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_EQ(grpc_status_of(client->response(1)),
            static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
}

// The listener pings connections with a call open; a peer that answers no ping has its
// connection closed, and its calls (with their store calls) end.
TEST_F(GrpcListenerTest, KeepalivePingsEndTheCallsOfAPeerThatVanished) {
  start_listener([](ListenerOptions& options) {
    options.keepalive_time = 1s;
    options.keepalive_timeout = 1s;
  });
  store_->hang(Method::BulkWrite);
  auto client = raw_connection();  // never reads again, so never answers a ping
  client->send(call_header(1, Signal::metrics) +
               data(1, message(body_of(Signal::metrics, 1)), true));
  ASSERT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 1, 10s));
  EXPECT_EQ(http::free_permits(*router_), 1u);
  EXPECT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 0, 20s));
  EXPECT_TRUE(testing::eventually([&] { return http::free_permits(*router_) == 2; }, 10s));
}

TEST_F(GrpcListenerTest, ShutdownLetsACallInProgressFinish) {
  // Holds the call open for half a second at PutEnd, giving shutdown() a call in progress to wait
  // for.
  store_->set_delay(Method::PutEnd, 500ms);
  auto in_progress = std::async(
      std::launch::async, [this] { return call(Signal::traces, body_of(Signal::traces, 1)); });
  ASSERT_TRUE(store_->wait_for_call_count(Method::PutEnd, 1, 10s));
  // TearDown calls shutdown() again on the same listener, so a second call has to be harmless.
  listener_->shutdown();
  const Ended ended = in_progress.get();
  EXPECT_TRUE(ended.status.ok()) << ended.status.error_message();
  EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), 1u);
  // Nothing new is taken once it has stopped.
  EXPECT_EQ(call(Signal::traces, body_of(Signal::traces, 1), false, 5s).status.error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tarn::otlp_grpc
