// Real OTLP senders against the collector binary and a development store: the OpenTelemetry JS
// SDK's protobuf exporters (which send chunked bodies without Content-Length) and curl over
// HTTP/2 with prior knowledge.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "drevon/devstore.hpp"
#include "loopback.hpp"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using drevon::devstore::DevStore;
namespace json = boost::json;

const std::string kBinary = TARN_COLLECTOR_BINARY;
const std::filesystem::path kInteropDir = TARN_INTEROP_DIR;

using testing::announced_port;

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drevon::devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "objects";
    options.client_id = "tarn-interop";
    options.client_secret = "interop-secret";
    auto store = DevStore::start(std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);

    const std::string config =
        "collector_id = \"interop-1\"\nlisten = \"127.0.0.1:0\"\ncollect_host = false\n"
        "[drevon]\nendpoint = \"http://127.0.0.1:" +
        std::to_string(store_->port()) +
        "\"\ntenant = \"t\"\nbucket = \"b\"\nclient_id = \"tarn-interop\"\n"
        "client_secret = \"interop-secret\"\n";
    ASSERT_TRUE(testing::write_file(dir_ / "collector.toml", config));
    collector_ = std::make_unique<testing::ChildProcess>(
        kBinary, std::vector<std::string>{"--config", (dir_ / "collector.toml").string()});
    const auto line = collector_->read_err_line(10s);
    ASSERT_TRUE(line.has_value()) << "no listening event";
    port_ = announced_port(*line);
    ASSERT_NE(port_, 0) << *line;
  }

  void TearDown() override {
    if (!collector_)
      return;
    collector_->send_signal(SIGTERM);
    EXPECT_EQ(collector_->wait_for_exit(20s), 0);
    EXPECT_EQ(collector_->drain_err(1s), "");  // no failure events
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> keys_with_prefix(std::string_view prefix) const {
    std::vector<std::string> keys;
    for (std::string& key : store_->list_keys("t", "b")) {
      if (key.starts_with(prefix))
        keys.push_back(std::move(key));
    }
    return keys;
  }

  json::object stored(const std::string& key) const {
    auto text = store_->read_object("t", "b", key);
    EXPECT_TRUE(text.has_value()) << key;
    return json::parse(text.value_or("{}")).as_object();
  }

  testing::TempDir dir_;
  std::unique_ptr<DevStore> store_;
  int port_ = 0;  // announced by the collector
  std::unique_ptr<testing::ChildProcess> collector_;
};

TEST_F(InteropTest, OpenTelemetryJsExportersAreStored) {
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules"))
      << "run scripts/test, which installs the exporters with npm ci";
  testing::ChildProcess exporter("/usr/bin/env",
                                 {"node", (kInteropDir / "export.mjs").string(), base_url()});
  ASSERT_EQ(exporter.wait_for_exit(60s), 0) << exporter.drain_out(1s) << exporter.drain_err(1s);
  const json::object sent = json::parse(exporter.drain_out(1s)).as_object();
  EXPECT_GE(sent.at("metric_exports").as_int64(), 1);
  EXPECT_EQ(sent.at("span_exports").as_int64(), 1);
  EXPECT_EQ(sent.at("log_exports").as_int64(), 1);

  // Metrics: every instrument's point is stored under the collector's identity.
  std::set<std::string> metric_names;
  for (const std::string& key : keys_with_prefix("metrics/v3/")) {
    EXPECT_NE(key.find("/interop-1/"), std::string::npos) << key;
    const json::object point = stored(key);
    EXPECT_EQ(point.at("signal").as_string(), "metric");
    EXPECT_EQ(std::string(point.at("record_id").as_string()) + ".json",
              key.substr(key.rfind('/') + 1));
    metric_names.insert(std::string(point.at("metric").as_object().at("name").as_string()));
  }
  EXPECT_EQ(metric_names,
            (std::set<std::string>{"interop.latency", "interop.requests", "interop.temperature"}));

  // Traces: five spans, one root, filed under their trace and span identifiers.
  const auto span_keys = keys_with_prefix("trace/v2/");
  ASSERT_EQ(span_keys.size(), 5u);
  int roots = 0;
  for (const std::string& key : span_keys) {
    const json::object span = stored(key);
    EXPECT_EQ(span.at("signal").as_string(), "span");
    EXPECT_TRUE(key.ends_with(std::string(span.at("trace_id").as_string()) + "/" +
                              std::string(span.at("span_id").as_string()) + ".json"));
    const auto& attributes = span.at("resource").as_object().at("attributes").as_object();
    EXPECT_EQ(attributes.at("service.name").as_object().at("value").as_string(), "interop");
    if (span.at("parent_span_id").as_string().empty()) {
      ++roots;
      EXPECT_EQ(span.at("name").as_string(), "parent");
    }
  }
  EXPECT_EQ(roots, 1);

  // Logs: three records; the string body is also the body text.
  const auto log_keys = keys_with_prefix("logs/v2/");
  ASSERT_EQ(log_keys.size(), 3u);
  std::set<std::string> body_texts;
  for (const std::string& key : log_keys) {
    body_texts.insert(std::string(stored(key).at("body_text").as_string()));
  }
  EXPECT_TRUE(body_texts.contains("hello, store"));
}

TEST_F(InteropTest, Http2PriorKnowledgeExportIsStored) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("h2.gauge");
  auto* point = metric->mutable_gauge()->add_data_points();
  point->set_time_unix_nano(1'709'596'800'000'000'000ull);
  point->set_as_int(7);
  ASSERT_TRUE(testing::write_file(dir_ / "export.pb", request.SerializeAsString()));

  testing::ChildProcess curl(
      "/usr/bin/curl",
      {"-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
       "-H", "content-type: application/x-protobuf", "--data-binary",
       "@" + (dir_ / "export.pb").string(), base_url() + "/v1/metrics"});
  ASSERT_EQ(curl.wait_for_exit(30s), 0);
  EXPECT_EQ(curl.drain_out(1s), "2 200");
  const auto keys = keys_with_prefix("metrics/v3/2024/03/05/interop-1/");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(stored(keys[0]).at("value").as_object().at("integer").as_int64(), 7);
}

}  // namespace
}  // namespace tarn

#include <boost/json/src.hpp>
