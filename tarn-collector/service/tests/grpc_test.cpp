// The collector binary with its OTLP/gRPC listener on: the listening event names the address
// bound, exports over gRPC are stored, and SIGTERM lets a call in progress finish. Without
// grpc_listen nothing listens for gRPC.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "drevon/devstore.hpp"
#include "loopback.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "raw_clients.hpp"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using drevon::devstore::DevStore;
using drevon::devstore::Method;

constexpr const char* kBinary = TARN_COLLECTOR_BINARY;
constexpr std::string_view kSecret = "grpc-service-secret";
// A generic stub has no generated methods, so the call is named by its full path, package and
// service included.
constexpr const char* kExport = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// The result depends on `spans` alone: the identifiers and times are fixed, so a larger export
// repeats the spans of a smaller one and adds to them. The shutdown test counts on that.
std::string traces_export(int spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = scope->add_spans();
    span->set_trace_id(std::string(16, '\x0b'));
    // Seven fixed bytes and one counting from 1 make the 8 bytes of a span identifier; the trace
    // identifier above has its 16.
    span->set_span_id(std::string(7, '\x0c') + static_cast<char>(i + 1));
    span->set_start_time_unix_nano(1700000000000000000ULL);
    span->set_end_time_unix_nano(1700000000000001000ULL);
  }
  return request.SerializeAsString();
}

class GrpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drevon::devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "objects";
    options.client_id = "tarn-test";
    options.client_secret = std::string(kSecret);
    auto store = DevStore::start(std::move(options));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use `store_`
    // without checking it.
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }

  // Starts the collector with `extra` top-level lines; returns it and its listening line.
  std::pair<std::unique_ptr<testing::ChildProcess>, std::string> start(const std::string& extra) {
    // `extra` comes before `[drevon]` because the keys it adds are top-level ones. Both listeners
    // use port 0 in these tests, so parallel runs do not compete for a port.
    const std::string text =
        "collector_id = \"grpc-test\"\nlisten = \"127.0.0.1:0\"\ncollect_host = false\n" + extra +
        "\n[drevon]\nendpoint = \"http://" + store_->address() +
        "\"\ntenant = \"t1\"\nclient_id = \"tarn-test\"\nclient_secret = \"" +
        std::string(kSecret) + "\"\n";
    const auto path = dir_ / "collector.toml";
    EXPECT_TRUE(testing::write_file(path, text));
    auto child = std::make_unique<testing::ChildProcess>(
        kBinary, std::vector<std::string>{"--config", path.string()});
    // Waiting for this line is what makes it possible to connect as soon as `start` returns.
    const auto line = child->read_err_line(10s);
    EXPECT_TRUE(line && line->find("Tarn Collector listening") != std::string::npos)
        << line.value_or("<no line>");
    // Without a line the string is empty, so `grpc_address` finds nothing and the caller stops
    // there.
    return {std::move(child), line.value_or("")};
  }

  static std::optional<std::string> grpc_address(const std::string& listening) {
    static const std::regex field(R"re("grpc_listen_address":"(127\.0\.0\.1:[1-9][0-9]*)")re");
    std::smatch match;
    if (!std::regex_search(listening, match, field))
      return std::nullopt;
    return match[1].str();
  }

  // Declared before the store, whose objects are inside it, so that it is removed after the store
  // has stopped.
  testing::TempDir dir_;
  std::unique_ptr<DevStore> store_;
};

// One export call over gRPC.
grpc::Status export_traces(grpc::GenericStub& stub, const std::string& body) {
  grpc::ClientContext context;
  // A collector that never answers ends the call with an error status after 30 seconds instead of
  // hanging the test.
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, kExport, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  // Blocks until the callback has run. The context, both buffers and the promise are locals that
  // the call uses until then, so returning earlier would leave it with dangling pointers.
  return done.get_future().get();
}

TEST_F(GrpcServiceTest, ExportsOverGrpcAreStoredAndSigtermLetsACallFinish) {
  auto [collector, listening] = start("grpc_listen = \"127.0.0.1:0\"");
  const auto address = grpc_address(listening);
  ASSERT_TRUE(address) << listening;
  grpc::GenericStub stub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));

  const grpc::Status stored = export_traces(stub, traces_export(3));
  EXPECT_TRUE(stored.ok()) << stored.error_message();
  // One object for each span. The configuration names no bucket; the objects are found in
  // `metrics`.
  EXPECT_EQ(store_->list_keys("t1", "metrics").size(), 3u);

  // A call whose last store call is slow is in progress when SIGTERM arrives: it is answered.
  store_->set_delay(Method::PutEnd, 1500ms);
  // `export_traces` blocks until the answer, so it runs on a thread of its own while this one
  // sends the signal.
  auto in_progress =
      std::async(std::launch::async, [&stub] { return export_traces(stub, traces_export(5)); });
  // The first export accounts for three of these calls, so the fourth belongs to the second export
  // and shows that it has reached the store. A signal sent without this wait could arrive before
  // the call does.
  ASSERT_TRUE(store_->wait_for_call_count(Method::PutEnd, 4, 10s));
  collector->send_signal(SIGTERM);
  const grpc::Status finished = in_progress.get();
  EXPECT_TRUE(finished.ok()) << finished.error_message();
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
  EXPECT_EQ(store_->list_keys("t1", "metrics").size(), 5u);  // the first three again, and two more
}

// Calls that send their header and never a message hold no in-flight permit (exports over HTTP
// are answered 200 beside as many of them as there are permits), and SIGTERM ends them within
// the drain's bound instead of waiting out the shutdown's deadline for calls in progress.
TEST_F(GrpcServiceTest, CallsWithoutTheirMessageHoldNoPermitAndEndAtTheDrain) {
  auto [collector, listening] = start("grpc_listen = \"127.0.0.1:0\"\nmax_inflight_requests = 4");
  const int port = testing::announced_port(listening, "grpc_listen_address");
  const int http_port = testing::announced_port(listening);
  ASSERT_NE(port, 0) << listening;
  ASSERT_NE(http_port, 0) << listening;
  std::string silent;
  for (std::uint32_t stream = 1; stream <= 7; stream += 2) {
    silent += http::test::request_headers(
        stream, "POST", kExport, false, {{"content-type", "application/grpc"}, {"te", "trailers"}});
  }
  // A fifth call on the same connection, with its message: its answer comes after the server
  // has taken the four before it.
  const std::string spans = traces_export(1);
  std::string framed(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back(static_cast<char>((spans.size() >> shift) & 0xff));
  silent +=
      http::test::request_headers(9, "POST", kExport, false,
                                  {{"content-type", "application/grpc"}, {"te", "trailers"}}) +
      http::test::frame(http::test::kData, 0x1, 9, framed + spans);
  http::test::H2Client calls(static_cast<std::uint16_t>(port));
  calls.send(http::test::frame(4, 0x1, 0, "") + silent);
  const auto fifth = calls.response(9);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->headers.contains("grpc-status") ? fifth->headers.at("grpc-status") : "", "0");

  const std::string body = traces_export(2);
  const http::test::Reply reply = http::test::ask(
      static_cast<std::uint16_t>(http_port),
      "POST /v1/traces HTTP/1.1\r\nhost: t\r\ncontent-type: application/x-protobuf\r\n"
      "content-length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 200u) << reply.body;

  const auto signalled = std::chrono::steady_clock::now();
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
  // The drain's bound is 2 s, and a second more for the connections to close.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
}

TEST_F(GrpcServiceTest, WithoutGrpcListenNothingListensForGrpc) {
  auto [collector, listening] = start("");
  // `start` has already required the listening event itself, so this shows that only the gRPC
  // field is left out of it.
  EXPECT_EQ(listening.find("grpc_listen_address"), std::string::npos) << listening;
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
}

TEST_F(GrpcServiceTest, AGrpcAddressInUseFailsTheStart) {
  auto [first, listening] = start("grpc_listen = \"127.0.0.1:0\"");
  const auto address = grpc_address(listening);
  ASSERT_TRUE(address) << listening;
  // `listen` is again on port 0, so the gRPC address held by the first collector is the only one
  // that can clash.
  const std::string text =
      "collector_id = \"grpc-test\"\nlisten = \"127.0.0.1:0\"\n"
      "collect_host = false\ngrpc_listen = \"" +
      *address + "\"\n[drevon]\nendpoint = \"http://" + store_->address() +
      "\"\ntenant = \"t1\"\nclient_id = \"tarn-test\"\nclient_secret = \"" + std::string(kSecret) +
      "\"\n";
  ASSERT_TRUE(testing::write_file(dir_ / "second.toml", text));
  testing::ChildProcess second(kBinary, {"--config", (dir_ / "second.toml").string()});
  // The second collector must give up and exit, not carry on with its HTTP listener alone.
  EXPECT_EQ(second.wait_for_exit(30s), 1);
  const std::string err = second.drain_err(1s);
  EXPECT_NE(err.find("Tarn Collector failed; check configuration/connectivity"), std::string::npos)
      << err;
  // The first collector must still be running and stop normally: the failed start next to it has
  // not disturbed it.
  first->send_signal(SIGTERM);
  EXPECT_EQ(first->wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace tarn
