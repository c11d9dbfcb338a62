// Real OTLP senders against the collector binary and a development store: the OpenTelemetry JS
// SDK's protobuf exporters (which send chunked bodies without Content-Length) and curl over
// HTTP/2 with prior knowledge.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "interop_fixture.hpp"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The path comes from a macro the build must define. The directory has to hold export.mjs and the
// installed node_modules.
const std::filesystem::path kInteropDir = TARN_INTEROP_DIR;

using InteropTest = testing::InteropFixture;

TEST_F(InteropTest, OpenTelemetryJsExportersAreStored) {
  // Checked first so that a missing install ends the test with this hint instead of a module error
  // from node.
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules"))
      << "run scripts/test, which installs the exporters with npm ci";
  // env looks node up on PATH. The script gets the collector's base URL as its one argument.
  testing::ChildProcess exporter("/usr/bin/env",
                                 {"node", (kInteropDir / "export.mjs").string(), base_url()});
  // The streamed drains run only when the assertion fails, so on success standard output is still
  // unread for the parse that follows.
  ASSERT_EQ(exporter.wait_for_exit(60s), 0) << exporter.drain_out(1s) << exporter.drain_err(1s);
  const json::object sent = json::parse(exporter.drain_out(1s)).as_object();
  // Metrics may go out in more than one export, so only a lower bound holds; spans and logs must
  // each go in exactly one.
  EXPECT_GE(sent.at("metric_exports").as_int64(), 1);
  EXPECT_EQ(sent.at("span_exports").as_int64(), 1);
  EXPECT_EQ(sent.at("log_exports").as_int64(), 1);

  // Metrics: every instrument's point is stored under the collector's identity.
  std::set<std::string> metric_names;
  // With no keys this loop checks nothing, but the comparison of names after it then fails.
  for (const std::string& key : keys_with_prefix("metrics/v3/")) {
    EXPECT_NE(key.find("/interop-1/"), std::string::npos) << key;
    const json::object point = stored(key);
    EXPECT_EQ(point.at("signal").as_string(), "metric");
    // The part after the last slash is the file name: a record_id of "abc" must be stored in a key
    // ending in "/abc.json".
    EXPECT_EQ(std::string(point.at("record_id").as_string()) + ".json",
              key.substr(key.rfind('/') + 1));
    metric_names.insert(std::string(point.at("metric").as_object().at("name").as_string()));
  }
  // The set folds repeated exports of one instrument together, while a missing or an unexpected
  // name still fails.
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
    // An empty parent_span_id marks a root, and the single root must be the span named "parent".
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
  // 1,709,596,800 seconds after the epoch is 2024-03-05 00:00 UTC, hence the 2024/03/05 in the key
  // prefix searched below.
  point->set_time_unix_nano(1'709'596'800'000'000'000ull);
  point->set_as_int(7);
  ASSERT_TRUE(testing::write_file(dir_ / "export.pb", request.SerializeAsString()));

  // The -w format prints protocol version and status, so the expected text is "2 200"; an exchange
  // over HTTP/1.1 would print "1.1 200" and fail.
  testing::ChildProcess curl(
      "/usr/bin/curl",
      {"-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
       "-H", "content-type: application/x-protobuf", "--data-binary",
       "@" + (dir_ / "export.pb").string(), base_url() + "/v1/metrics"});
  ASSERT_EQ(curl.wait_for_exit(30s), 0);
  EXPECT_EQ(curl.drain_out(1s), "2 200");
  const auto keys = keys_with_prefix("metrics/v3/2024/03/05/interop-1/");
  ASSERT_EQ(keys.size(), 1u);
  // The point was set with set_as_int, so its value is stored under "integer".
  EXPECT_EQ(stored(keys[0]).at("value").as_object().at("integer").as_int64(), 7);
}

}  // namespace
}  // namespace tarn

#include <boost/json/src.hpp>
