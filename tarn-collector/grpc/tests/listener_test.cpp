// The OTLP/gRPC listener against the development store: what it stores (the same objects as the
// HTTP path), how it answers, and its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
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

// Runs a development store, the export handlers and a listener in one process, all on loopback.
// Tests reach the handlers by two routes that share state_ and so the same store: call() goes
// through a real gRPC channel, over_http() runs the handler directly. The handlers run on loop_,
// while the test thread blocks for the answers.
class GrpcListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devstore::Options options;
    // Port 0 lets the system pick a free port; the client configuration below takes the real one
    // from address().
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
    // A retry pause of 1 ms keeps the tests with a failing store short.
    auto sink = connect(io_.get_executor(), config->drevon,
                        DrevonTiming{.retry_pause = std::chrono::milliseconds(1)});
    ASSERT_TRUE(sink) << sink.error().text();
    state_ = std::make_shared<const receiver::ReceiverState>(
        receiver::ReceiverState{std::move(*sink), config});
    // No HTTP server runs here. The router is built because the listener takes it too, and because
    // free_permits(*router_) shows the tests how many of the two permits are free.
    router_ = http::make_router(
        receiver::make_export_handlers(state_),
        http::RouterOptions{.max_request_bytes = kMaxRequestBytes, .max_inflight_requests = 2});
    // Has to run before a test makes a call, since both routes wait for work done on this thread.
    // The guard in work_ keeps run() from returning while there is nothing to do.
    loop_ = std::thread([this] { io_.run(); });

    auto listener =
        Listener::start(ListenerOptions{.listen = boost::asio::ip::tcp::endpoint(
                                            boost::asio::ip::make_address_v4("127.0.0.1"), 0),
                                        .max_request_bytes = kMaxRequestBytes,
                                        .loops = {io_.get_executor()},
                                        .inflate = inflate},
                        receiver::make_export_handlers(state_), router_);
    ASSERT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
    const auto bound = listener_->local_endpoint();
    ASSERT_NE(bound.port(), 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(bound.port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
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

  // Declared first and therefore destroyed last, after the store that keeps its files in it.
  testing::TempDir root_;
  asio::io_context io_;
  // Optional so that TearDown can release the guard before the io_context is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread loop_;
  std::unique_ptr<devstore::DevStore> store_;
  std::shared_ptr<const receiver::ReceiverState> state_;
  http::RouterPtr router_;
  std::unique_ptr<Listener> listener_;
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
