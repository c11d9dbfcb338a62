// Objects stored by the real collector through the development store verify clean: the built
// collector, a development store in this process, one metrics, one traces and one logs export
// over HTTP/1.1, then the verifier (library and command) over the store's directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "drevon/devstore.hpp"
#include "loopback.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"
#include "tarn/verify/tree.hpp"

namespace tarn::verify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace common = opentelemetry::proto::common::v1;

const std::string kCollectorBinary = TARN_COLLECTOR_BINARY;
const std::string kVerifyBinary = TARN_VERIFY_BINARY;
// Shared by the store's options and the collector's configuration, which have to agree for the
// collector to log in.
constexpr std::string_view kSecret = "verify-e2e-secret-7c1a";
// All exports use this time, 22:13:20 UTC on that day. The offsets used below, 60 seconds back and
// 2 milliseconds on, stay within the same day, which the test expects for each group.
constexpr std::uint64_t kTime = 1'700'000'000'123'456'789ULL;  // 2023-11-14

void set_text(common::KeyValue* kv, const std::string& key, const std::string& value) {
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Two metrics with one point each, a gauge with a floating-point value and a cumulative sum with
// an integer one. They account for the two metrics objects the test expects.
std::string metrics_export() {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource = request.add_resource_metrics();
  // Only this export names a service; the traces and logs exports carry no resource attributes, so
  // both forms pass through the collector.
  set_text(resource->mutable_resource()->add_attributes(), "service.name", "shop");
  auto* scope = resource->add_scope_metrics();
  auto* gauge = scope->add_metrics();
  gauge->set_name("queue.depth");
  auto* g = gauge->mutable_gauge()->add_data_points();
  g->set_time_unix_nano(kTime);
  g->set_as_double(1.5);
  set_text(g->add_attributes(), "queue", "orders");
  auto* sum = scope->add_metrics();
  sum->set_name("requests");
  sum->mutable_sum()->set_is_monotonic(true);
  sum->mutable_sum()->set_aggregation_temporality(
      opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* s = sum->mutable_sum()->add_data_points();
  s->set_time_unix_nano(kTime);
  s->set_start_time_unix_nano(kTime - 60'000'000'000ULL);
  s->set_as_int(42);
  return request.SerializeAsString();
}

// Two spans of one trace, the second a child of the first. OTLP ids are raw bytes, 16 for a trace
// and 8 for a span, hence the strings of repeated characters.
std::string traces_export() {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (char id : {'\x01', '\x02'}) {
    auto* span = scope->add_spans();
    span->set_trace_id(std::string(16, '\x0a'));
    span->set_span_id(std::string(8, id));
    if (id == '\x02')
      span->set_parent_span_id(std::string(8, '\x01'));
    span->set_name(id == '\x01' ? "GET /cart" : "SELECT cart");
    span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    span->set_start_time_unix_nano(kTime);
    span->set_end_time_unix_nano(kTime + 2'000'000);
    set_text(span->add_attributes(), "http.route", "/cart");
  }
  return request.SerializeAsString();
}

std::string logs_export() {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* scope = request.add_resource_logs()->add_scope_logs();
  // The two records differ only in their text and must still end up as two objects. The second
  // holds quotes and a newline, which have to be escaped in the stored JSON.
  for (const char* text : {"cart opened", "cart \"closed\"\n"}) {
    auto* log = scope->add_log_records();
    log->set_time_unix_nano(kTime);
    log->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    log->mutable_body()->set_string_value(text);
  }
  return request.SerializeAsString();
}

// Runs the development store inside the test process and the collector as a child, both on
// loopback ports chosen by the system, so parallel runs do not collide.
class CollectorThroughStore : public ::testing::Test {
 protected:
  void SetUp() override {
    drevon::devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    // The store puts a bucket at root/tenant/bucket, so the objects of this test lie in
    // objects/t1/metrics, where the verifier reads them straight from disk.
    options.root = dir_ / "objects";
    options.client_id = "tarn-test";
    options.client_secret = std::string(kSecret);
    auto store = drevon::devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }

  struct Started {
    std::unique_ptr<tarn::testing::ChildProcess> process;
    int port = 0;  // announced in its listening event; 0 when none came
  };

  // Starts the collector against the store, listening on port 0, and waits for its listening
  // event.
  Started start_collector() {
    // The client id and secret must match the options given to the store in SetUp. The values are
    // pasted between quotes unescaped, so they must not contain quotes or backslashes.
    const std::string config =
        "collector_id = \"verify-e2e\"\nlisten = \"127.0.0.1:0\"\ncollect_host = false\n"
        "[drevon]\nendpoint = \"http://127.0.0.1:" +
        std::to_string(store_->port()) +
        "\"\ntenant = \"t1\"\nclient_id = \"tarn-test\"\nclient_secret = \"" +
        std::string(kSecret) + "\"\n";
    // EXPECT and not ASSERT, here and in post(): the ASSERT macros return without a value and so
    // compile only in void functions. The caller has to check the port itself.
    EXPECT_TRUE(tarn::testing::write_file(dir_ / "collector.toml", config));
    auto collector = std::make_unique<tarn::testing::ChildProcess>(
        kCollectorBinary, std::vector<std::string>{"--config", (dir_ / "collector.toml").string()});
    // Only the first line on stderr is looked at. If none comes within 10 seconds, or it announces
    // no port, the port stays 0.
    const auto line = collector->read_err_line(10s);
    const int port = line ? tarn::testing::announced_port(*line) : 0;
    EXPECT_NE(port, 0) << line.value_or("<no line>");
    return {std::move(collector), port};
  }

  // POSTs `body` over HTTP/1.1 and returns the status code curl saw.
  std::string post(int port, const std::string& path, const std::string& body) {
    // The counter gives each request its own file. The body goes through a file because protobuf
    // bytes may include zeros, which a command-line argument cannot carry.
    const fs::path file = dir_ / ("body-" + std::to_string(++bodies_) + ".pb");
    EXPECT_TRUE(tarn::testing::write_file(file, body));
    // The response body is discarded and -w prints the status code, so stdout holds nothing but
    // that code. Without --fail, curl also exits with 0 on an HTTP error, so callers must compare
    // the returned code.
    tarn::testing::ChildProcess curl(
        "/usr/bin/curl", {"-s", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                          "content-type: application/x-protobuf", "--data-binary",
                          "@" + file.string(), "http://127.0.0.1:" + std::to_string(port) + path});
    EXPECT_EQ(curl.wait_for_exit(30s), 0);
    return curl.drain_out(1s);
  }

  // Declared before store_ and therefore destroyed after it, so the directory outlives the store
  // that writes into it.
  tarn::testing::TempDir dir_;
  std::unique_ptr<drevon::devstore::DevStore> store_;
  int bodies_ = 0;
};

TEST_F(CollectorThroughStore, StoredObjectsVerifyCleanPerSignal) {
  auto [collector, port] = start_collector();
  ASSERT_NE(port, 0);
  EXPECT_EQ(post(port, "/v1/metrics", metrics_export()), "200");
  EXPECT_EQ(post(port, "/v1/traces", traces_export()), "200");
  EXPECT_EQ(post(port, "/v1/logs", logs_export()), "200");
  // The store is examined only after the collector has exited with 0. The key count follows at
  // once, without polling, so everything accepted must have been stored by then.
  collector->send_signal(SIGTERM);
  ASSERT_EQ(collector->wait_for_exit(20s), 0);
  ASSERT_EQ(store_->list_keys("t1", "metrics").size(), 6u);

  // All three signals share this one bucket; its name does not limit it to metrics.
  const fs::path bucket = dir_ / "objects" / "t1" / "metrics";
  const Result<TreeReport> report = verify_tree(bucket);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->verified());
  EXPECT_EQ(report->objects, 6u);
  EXPECT_EQ(report->failed, 0u);
  // Groups are added up per signal, so the check does not depend on how many groups a signal is
  // split into. Comparing the whole map also rules out a signal that was not sent.
  std::map<std::string, std::uint64_t> per_signal;
  for (const GroupCount& group : report->groups) {
    EXPECT_EQ(group.day, "2023-11-14");
    EXPECT_EQ(group.collector, "verify-e2e");
    EXPECT_EQ(group.failed, 0u);
    per_signal[group.signal] += group.objects;
  }
  EXPECT_EQ(per_signal,
            (std::map<std::string, std::uint64_t>{{"metrics", 2}, {"traces", 2}, {"logs", 2}}));

  // The command has to agree with the library call above on the same folder. The fragment also
  // fixes the order of these members.
  tarn::testing::ChildProcess verify(kVerifyBinary, {"--json", bucket.string()});
  EXPECT_EQ(verify.wait_for_exit(30s), 0);
  EXPECT_NE(verify.drain_out(1s).find(R"("verified":true,"objects":6,"failed":0,)"),
            std::string::npos);

  // The store's root (tenant and bucket folders below it), and one tenant's folder.
  for (const fs::path& above : {dir_ / "objects", dir_ / "objects" / "t1"}) {
    tarn::testing::ChildProcess root(kVerifyBinary, {above.string()});
    EXPECT_EQ(root.wait_for_exit(30s), 0) << above;
    const std::string out = root.drain_out(1s);
    // The text starts at the bucket's own name, so it matches both "t1/metrics" in the report for
    // the root and "metrics" in the one for the tenant.
    EXPECT_NE(out.find("metrics  6 objects, 0 failed: verified\nresult: verified\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace tarn::verify
