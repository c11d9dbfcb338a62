// Real senders of the opt-in forms against the collector binary and a development store: the
// OpenTelemetry JS SDK's http/json exporters, its http/protobuf exporters with gzip compression
// and its OTLP/gRPC exporters (plain and gzip), with the collector configured to accept them;
// and a gzip bomb sent by curl, which is refused with 413 while the collector's memory stays
// bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "interop_fixture.hpp"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::filesystem::path kInteropDir = TARN_INTEROP_DIR;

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

// The collector with every opt-in way in switched on, gRPC included.
class InteropFormsTest : public testing::InteropFixture {
 protected:
  std::string extra_config() const override {
    return "accept_encodings = [\"gzip\", \"zstd\"]\naccept_json = true\n"
           "max_export_records = 512\nspan_log_writes = \"bulk\"\n"
           "grpc_listen = \"127.0.0.1:0\"\n";
  }

  void SetUp() override {
    InteropFixture::SetUp();
    if (HasFatalFailure())
      return;
    grpc_port_ = testing::announced_port(listening_, "grpc_listen_address");
    ASSERT_NE(grpc_port_, 0) << listening_;
  }

  int grpc_port_ = 0;  // announced by the collector, its OTLP/gRPC listener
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
