// Real senders of the opt-in forms against the collector binary and a development store: the
// OpenTelemetry JS SDK's http/json exporters, its http/protobuf exporters with gzip compression
// and its OTLP/gRPC exporters (plain and gzip), with the collector configured to accept them;
// and a gzip bomb sent by curl, which is refused with 413 while the collector's memory stays
// bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "drevon/devstore.hpp"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using drevon::devstore::DevStore;
namespace json = boost::json;

const std::string kBinary = TARN_COLLECTOR_BINARY;
const std::filesystem::path kInteropDir = TARN_INTEROP_DIR;

// The port of the "Tarn Collector listening" event's listen_address (or another of its address
// fields); 0 when there is none.
int listening_port(std::string_view line, std::string_view field = "listen_address") {
  const std::string kField = "\"" + std::string(field) + "\":\"";
  const size_t start = line.find(kField);
  if (line.find("Tarn Collector listening") == std::string_view::npos ||
      start == std::string_view::npos)
    return 0;
  const std::string_view address = line.substr(start + kField.size());
  const std::string_view port = address.substr(0, address.find('"'));
  const size_t colon = port.rfind(':');
  int value = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(port.data() + colon + 1, port.data() + port.size(), value).ec != std::errc())
    return 0;
  return value;
}

// The peak resident memory of a process (VmHWM), in KiB.
long peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  }
  return -1;
}

class InteropFormsTest : public ::testing::Test {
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
        "accept_encodings = [\"gzip\", \"zstd\"]\naccept_json = true\n"
        "max_export_records = 512\nspan_log_writes = \"bulk\"\ngrpc_listen = \"127.0.0.1:0\"\n"
        "[drevon]\nendpoint = \"http://127.0.0.1:" +
        std::to_string(store_->port()) +
        "\"\ntenant = \"t\"\nbucket = \"b\"\nclient_id = \"tarn-interop\"\n"
        "client_secret = \"interop-secret\"\n";
    ASSERT_TRUE(testing::write_file(dir_ / "collector.toml", config));
    collector_ = std::make_unique<testing::ChildProcess>(
        kBinary, std::vector<std::string>{"--config", (dir_ / "collector.toml").string()});
    const auto line = collector_->read_err_line(10s);
    ASSERT_TRUE(line.has_value()) << "no listening event";
    port_ = listening_port(*line);
    ASSERT_NE(port_, 0) << *line;
    grpc_port_ = listening_port(*line, "grpc_listen_address");
    ASSERT_NE(grpc_port_, 0) << *line;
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
  int port_ = 0;       // announced by the collector
  int grpc_port_ = 0;  // likewise, its OTLP/gRPC listener
  std::unique_ptr<testing::ChildProcess> collector_;
};

class SdkExporters : public InteropFormsTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(, SdkExporters, ::testing::Values("json", "gzip", "grpc", "grpc-gzip"),
                         [](const auto& info) {
                           std::string name(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_P(SdkExporters, EverySignalIsStored) {
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules"))
      << "run scripts/test, which installs the exporters with npm ci";
  testing::ChildProcess exporter("/usr/bin/env",
                                 {"node", (kInteropDir / "export.mjs").string(),
                                  std::string_view(GetParam()).starts_with("grpc")
                                      ? "http://127.0.0.1:" + std::to_string(grpc_port_)
                                      : base_url(),
                                  GetParam()});
  ASSERT_EQ(exporter.wait_for_exit(60s), 0) << exporter.drain_out(1s) << exporter.drain_err(1s);
  const json::object sent = json::parse(exporter.drain_out(1s)).as_object();
  EXPECT_GE(sent.at("metric_exports").as_int64(), 1);
  EXPECT_EQ(sent.at("span_exports").as_int64(), 1);
  EXPECT_EQ(sent.at("log_exports").as_int64(), 1);

  std::set<std::string> metric_names;
  for (const std::string& key : keys_with_prefix("metrics/v3/"))
    metric_names.insert(std::string(stored(key).at("metric").as_object().at("name").as_string()));
  EXPECT_EQ(metric_names,
            (std::set<std::string>{"interop.latency", "interop.requests", "interop.temperature"}));

  // Five spans of one trace under their hexadecimal identifiers; one root.
  const auto span_keys = keys_with_prefix("trace/v2/");
  ASSERT_EQ(span_keys.size(), 5u);
  std::set<std::string> trace_ids;
  int roots = 0;
  for (const std::string& key : span_keys) {
    const json::object span = stored(key);
    trace_ids.insert(std::string(span.at("trace_id").as_string()));
    EXPECT_TRUE(key.ends_with(std::string(span.at("trace_id").as_string()) + "/" +
                              std::string(span.at("span_id").as_string()) + ".json"));
    roots += span.at("parent_span_id").as_string().empty() ? 1 : 0;
  }
  EXPECT_EQ(trace_ids.size(), 1u);
  EXPECT_EQ(roots, 1);

  const auto log_keys = keys_with_prefix("logs/v2/");
  ASSERT_EQ(log_keys.size(), 3u);
  std::set<std::string> body_texts;
  for (const std::string& key : log_keys)
    body_texts.insert(std::string(stored(key).at("body_text").as_string()));
  EXPECT_TRUE(body_texts.contains("hello, store"));
}

// 1 GiB of zeros in about 1 MiB of gzip (made by the gzip tool), well within max_request_bytes (4
// MiB): the collector stops decoding at the limit and answers 413.
TEST_F(InteropFormsTest, GzipBombIsRefusedWithBoundedMemory) {
  const std::filesystem::path bomb = dir_ / "bomb.gz";
  // 16 members of 64 MiB of zeros each, one after another (one body to gzip readers).
  const std::string member = (dir_ / "member.gz").string();
  testing::ChildProcess make("/bin/sh", {"-c", "head -c 67108864 /dev/zero | gzip -9 > " + member +
                                                   " && for i in $(seq 16); do cat " + member +
                                                   "; done > " + bomb.string()});
  ASSERT_EQ(make.wait_for_exit(120s), 0);
  ASSERT_LT(std::filesystem::file_size(bomb), 2u * 1024 * 1024);  // within the body limit
  const long before = peak_memory_kib(collector_->pid());
  testing::ChildProcess curl(
      "/usr/bin/curl",
      {"-s", "-o", "-", "-w", " %{http_code}", "-H", "content-type: application/x-protobuf", "-H",
       "content-encoding: gzip", "--data-binary", "@" + bomb.string(), base_url() + "/v1/traces"});
  ASSERT_EQ(curl.wait_for_exit(60s), 0);
  EXPECT_EQ(curl.drain_out(1s), "Failed to buffer the request body: length limit exceeded 413");
  const long after = peak_memory_kib(collector_->pid());
  std::printf("collector peak memory: %ld KiB before, %ld KiB after a %ju-byte gzip bomb\n", before,
              after, static_cast<std::uintmax_t>(std::filesystem::file_size(bomb)));
  EXPECT_LT(after, before + 64 * 1024);  // the body (1 MiB) and at most 4 MiB decoded, not 1 GiB
  EXPECT_TRUE(store_->list_keys("t", "b").empty());
}

}  // namespace
}  // namespace tarn

#include <boost/json/src.hpp>
