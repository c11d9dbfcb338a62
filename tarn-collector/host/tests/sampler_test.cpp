/*
 * Checks how host readings become an OTLP metrics request, at two levels. The HostRequest tests
 * hand made-up values straight to build_host_request and the time conversions, while the
 * HostSamplerTest tests run a whole HostSampler over a fixture /proc tree with a replaceable clock
 * and disk-space query. Both flatten the request with rows_of, which also checks what the metrics
 * have in common, and look at sum start times on the request itself because a row does not keep
 * them. In the sampler tests the order matters: the files are written, the sampler is built, and
 * only then are files or clock changed for sample() to see.
 */
#include "tarn/host/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "proc_fixture.hpp"

namespace tarn::host {
namespace {

namespace otlp_metrics = opentelemetry::proto::metrics::v1;

// The digits run down to single nanoseconds, so a conversion that loses precision would show.
constexpr uint64_t kTickTime = 1'712'345'678'123'456'789ull;
// The fixture's btime of 1700000000 seconds, in nanoseconds.
constexpr uint64_t kBootTime = 1'700'000'000'000'000'000ull;

// One data point flattened for comparison. The value is a double even for byte counts, as rows_of
// requires of the point.
struct Row {
  std::string name;
  std::string unit;
  double value;
  std::string attribute_key;  // empty: no attribute
  std::string attribute_value;
};

// The reference points into `metric`, which must outlive it. The check is an EXPECT because
// GoogleTest's ASSERT macros work only in functions returning void.
const otlp_metrics::NumberDataPoint& only_point(const otlp_metrics::Metric& metric) {
  const auto& points =
      metric.has_gauge() ? metric.gauge().data_points() : metric.sum().data_points();
  EXPECT_EQ(points.size(), 1) << metric.name();
  return points.Get(0);
}

// Checks everything every metric of a host request shares, and returns its rows.
std::vector<Row> rows_of(const ExportMetricsRequest& request, uint64_t tick_time) {
  EXPECT_EQ(request.resource_metrics_size(), 1);
  const otlp_metrics::ResourceMetrics& resource_metrics = request.resource_metrics(0);
  EXPECT_EQ(resource_metrics.schema_url(), "");
  EXPECT_EQ(resource_metrics.scope_metrics_size(), 1);
  const otlp_metrics::ScopeMetrics& scope = resource_metrics.scope_metrics(0);
  // The scope message must be absent, not merely empty.
  EXPECT_FALSE(scope.has_scope());
  EXPECT_EQ(scope.schema_url(), "");
  std::vector<Row> rows;
  for (const otlp_metrics::Metric& metric : scope.metrics()) {
    EXPECT_EQ(metric.description(), "");
    EXPECT_EQ(metric.metadata_size(), 0);
    EXPECT_TRUE(metric.has_gauge() || metric.has_sum()) << metric.name();
    const otlp_metrics::NumberDataPoint& point = only_point(metric);
    // The value is a oneof, and as_double() would quietly give 0 for a point that holds an
    // integer.
    EXPECT_EQ(point.value_case(), otlp_metrics::NumberDataPoint::kAsDouble);
    EXPECT_EQ(point.flags(), 0u);
    EXPECT_EQ(point.exemplars_size(), 0);
    EXPECT_EQ(point.time_unix_nano(), tick_time);
    // A Row has room for one attribute, so a second one would otherwise go unnoticed.
    EXPECT_LE(point.attributes_size(), 1);
    Row row{metric.name(), metric.unit(), point.as_double(), "", ""};
    if (point.attributes_size() == 1) {
      EXPECT_TRUE(point.attributes(0).value().has_string_value());
      row.attribute_key = point.attributes(0).key();
      row.attribute_value = point.attributes(0).value().string_value();
    }
    // Only gauges are held to having no start time; the tests check the start of the sums
    // themselves.
    if (metric.has_gauge()) {
      EXPECT_EQ(point.start_time_unix_nano(), 0u) << metric.name();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void expect_rows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
  // Stops the indexing below when the lengths differ. It leaves only this function, so the calling
  // test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].name) << i;
    EXPECT_EQ(actual[i].unit, expected[i].unit) << i;
    EXPECT_EQ(actual[i].value, expected[i].value) << i << " " << expected[i].name;
    EXPECT_EQ(actual[i].attribute_key, expected[i].attribute_key) << i;
    EXPECT_EQ(actual[i].attribute_value, expected[i].attribute_value) << i;
  }
}

TEST(HostRequest, MetricsInOrderWithUnitsValuesAndAttributes) {
  const HostIdentity identity{"build-host", kBootTime};
  // CPU use is given in percent, and 37.5 is exact in a float, so 0.375 can be compared exactly.
  // The second mount point ends in U+FFFD, whose UTF-8 bytes must come through unchanged.
  const HostSnapshot snapshot{37.5f,
                              16000,
                              6000,
                              {{"/", 1000, 250}, {"/mnt/d\xef\xbf\xbd", 30, 20}},
                              {{"eth0", 111, 222}, {"lo", 5, 5}}};
  // These values are already fractions and must not be divided by 100 again, unlike the CPU
  // figure.
  const std::vector<PressureClassSamples> pressure{{"cpu", {{"some", 0.015}}},
                                                   {"memory", {{"some", 0.02}, {"full", 0.0}}}};
  const ExportMetricsRequest request = build_host_request(identity, snapshot, pressure, kTickTime);

  const auto& resource = request.resource_metrics(0).resource();
  EXPECT_EQ(resource.dropped_attributes_count(), 0u);
  EXPECT_EQ(resource.entity_refs_size(), 0);
  ASSERT_EQ(resource.attributes_size(), 2);
  EXPECT_EQ(resource.attributes(0).key(), "host.name");
  EXPECT_EQ(resource.attributes(0).value().string_value(), "build-host");
  EXPECT_EQ(resource.attributes(1).key(), "service.name");
  EXPECT_EQ(resource.attributes(1).value().string_value(), "tarn-collector");

  // The order is part of the expectation: five fixed metrics, then pressure by class, then total
  // and free for each disk, then received and transmitted for each interface. Used memory is
  // derived: 16000 - 6000 = 10000.
  expect_rows(rows_of(request, kTickTime),
              {
                  {"tarn.host.cpu.utilization", "1", 0.375, "", ""},
                  {"tarn.host.memory.total", "By", 16000, "", ""},
                  {"tarn.host.memory.available", "By", 6000, "", ""},
                  {"tarn.host.memory.used", "By", 10000, "", ""},
                  {"tarn.collector.heartbeat", "1", 1.0, "", ""},
                  {"tarn.host.cpu.pressure", "1", 0.015, "stall", "some"},
                  {"tarn.host.memory.pressure", "1", 0.02, "stall", "some"},
                  {"tarn.host.memory.pressure", "1", 0.0, "stall", "full"},
                  {"tarn.host.disk.total", "By", 1000, "mountpoint", "/"},
                  {"tarn.host.disk.free", "By", 250, "mountpoint", "/"},
                  {"tarn.host.disk.total", "By", 30, "mountpoint", "/mnt/d\xef\xbf\xbd"},
                  {"tarn.host.disk.free", "By", 20, "mountpoint", "/mnt/d\xef\xbf\xbd"},
                  {"tarn.host.network.received", "By", 111, "interface", "eth0"},
                  {"tarn.host.network.transmitted", "By", 222, "interface", "eth0"},
                  {"tarn.host.network.received", "By", 5, "interface", "lo"},
                  {"tarn.host.network.transmitted", "By", 5, "interface", "lo"},
              });

  // The network rows are cumulative monotonic sums starting at boot.
  const auto& metrics = request.resource_metrics(0).scope_metrics(0).metrics();
  // Five fixed, three pressure and four disk metrics come first, so the network sums sit at 12 to
  // 15.
  for (int i = 12; i < 16; ++i) {
    // Fatal, because sum() on a gauge gives an empty default message, which has no data point 0 to
    // read.
    ASSERT_TRUE(metrics[i].has_sum()) << i;
    EXPECT_EQ(metrics[i].sum().aggregation_temporality(),
              otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    EXPECT_TRUE(metrics[i].sum().is_monotonic());
    EXPECT_EQ(metrics[i].sum().data_points(0).start_time_unix_nano(), kBootTime);
  }
}

// Empty lists add no metrics, but zero readings are still sent, and the heartbeat stays 1.
TEST(HostRequest, NothingListedGivesExactlyFiveMetrics) {
  const ExportMetricsRequest request =
      build_host_request({"h", 0}, HostSnapshot{0.0f, 0, 0, {}, {}}, {}, 0);
  expect_rows(rows_of(request, 0), {
                                       {"tarn.host.cpu.utilization", "1", 0.0, "", ""},
                                       {"tarn.host.memory.total", "By", 0, "", ""},
                                       {"tarn.host.memory.available", "By", 0, "", ""},
                                       {"tarn.host.memory.used", "By", 0, "", ""},
                                       {"tarn.collector.heartbeat", "1", 1.0, "", ""},
                                   });
}

// Available memory is above the total here. An unsigned 100 - 150 would wrap to nearly 2^64, so
// the result is held at 0.
TEST(HostRequest, UsedMemoryNeverWrapsAround) {
  const ExportMetricsRequest request =
      build_host_request({"h", 0}, HostSnapshot{0.0f, 100, 150, {}, {}}, {}, 1);
  EXPECT_EQ(rows_of(request, 1)[3].value, 0.0);
}

TEST(HostRequest, ClockAndBootTimeConversions) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_nanos(system_clock::time_point{}), 0u);
  // A time before the epoch has no unsigned form and becomes 0.
  EXPECT_EQ(unix_nanos(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(unix_nanos(system_clock::time_point{} + std::chrono::nanoseconds(kTickTime)),
            kTickTime);
  EXPECT_EQ(seconds_to_nanos(1'700'000'000), kBootTime);
  // The largest whole second that fits: UINT64_MAX is 18,446,744,073,709,551,615, so one second
  // more saturates instead of wrapping.
  EXPECT_EQ(seconds_to_nanos(18'446'744'073), 18'446'744'073'000'000'000ull);
  EXPECT_EQ(seconds_to_nanos(18'446'744'074), UINT64_MAX);
}

// GoogleTest builds a new fixture for each test, so rewritten files and a moved clock do not leak
// into the next one.
class HostSamplerTest : public ::testing::Test {
 protected:
  HostSamplerTest() {
    proc.write("stat", testing::proc_stat("100 0 100 500 0 0 0 100 0 0", "1700000000"));
    // Sizes are in units of 1024 bytes, so 1000 kB is expected as 1024000.
    proc.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    // Only / and /data may give disk rows; the proc mount must not appear.
    proc.write("self/mountinfo", testing::mountinfo_line("8:1", "/", "/", "ext4") +
                                     testing::mountinfo_line("0:22", "/", "/proc", "proc", "proc") +
                                     testing::mountinfo_line("8:17", "/", "/data", "xfs"));
    // Received bytes are the first number after the name and transmitted bytes the ninth.
    proc.write("net/dev", std::string(testing::kNetDevHeader) + "  eth0: 10 0 0 0 0 0 0 0 20 0\n");
    // The first figure multiplies the other two: 4096 * 100 = 409600 total and 4096 * 50 = 204800
    // free for /.
    proc.spaces = {{"/", {4096, 100, 50}}, {"/data", {1024, 10, 1}}};
  }

  HostSamplerOptions options(std::string pressure_directory) const {
    HostSamplerOptions result;
    result.proc_root = proc.root();
    result.pressure_directory = std::move(pressure_directory);
    result.space_query = proc.space_query();
    // Reads the member at each call, so a test can move the clock after building the sampler. The
    // lambda holds the fixture's address, so the sampler must not outlive the fixture.
    result.wall_clock = [this] { return wall_clock; };
    return result;
  }

  testing::ProcFixture proc;
  std::chrono::system_clock::time_point wall_clock =
      std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(kTickTime);
};

TEST_F(HostSamplerTest, SamplesTheFixtureHostWithoutPressureFiles) {
  HostSampler sampler(options(proc.root() + "/pressure-absent"));
  EXPECT_EQ(sampler.identity().boot_time_unix_nano, kBootTime);
  // The name depends on the machine, so it is compared with what the reader itself reports, or
  // "unknown" when it reports none.
  EXPECT_EQ(sampler.identity().host_name, HostStatsReader::host_name().value_or("unknown"));

  // 300 busy of 800 since the priming refresh.
  proc.write("stat", testing::proc_stat("300 0 100 900 100 50 50 100 0 0", "1700000000"));
  // The counters sum to 800 before and 1600 now. Of the 800 added, idle took 400 and iowait 100,
  // which counts as idle too, leaving 300 / 800 = 0.375. With no pressure directory, the disk rows
  // follow the heartbeat directly.
  const ExportMetricsRequest request = sampler.sample();
  expect_rows(rows_of(request, kTickTime),
              {
                  {"tarn.host.cpu.utilization", "1", 0.375, "", ""},
                  {"tarn.host.memory.total", "By", 1024000, "", ""},
                  {"tarn.host.memory.available", "By", 256000, "", ""},
                  {"tarn.host.memory.used", "By", 768000, "", ""},
                  {"tarn.collector.heartbeat", "1", 1.0, "", ""},
                  {"tarn.host.disk.total", "By", 409600, "mountpoint", "/"},
                  {"tarn.host.disk.free", "By", 204800, "mountpoint", "/"},
                  {"tarn.host.disk.total", "By", 10240, "mountpoint", "/data"},
                  {"tarn.host.disk.free", "By", 1024, "mountpoint", "/data"},
                  {"tarn.host.network.received", "By", 10, "interface", "eth0"},
                  {"tarn.host.network.transmitted", "By", 20, "interface", "eth0"},
              });
  const auto& metrics = request.resource_metrics(0).scope_metrics(0).metrics();
  // Index 9 is the first network sum, after five fixed and four disk metrics.
  EXPECT_EQ(metrics[9].sum().data_points(0).start_time_unix_nano(), kBootTime);
}

TEST_F(HostSamplerTest, ReadsPressureClassesInOrderAndLeavesOutFailingOnes) {
  proc.write("pressure/cpu", "some avg10=1.50 avg60=0 avg300=0 total=0\n");
  proc.write("pressure/memory", "some avg10=2.00\nfull avg10=0.50\n");
  // A nan average makes the reading fail, which must cost only the io class and not the whole
  // request.
  proc.write("pressure/io", "some avg10=nan\n");
  HostSampler sampler(options(proc.root() + "/pressure"));
  const std::vector<Row> rows = rows_of(sampler.sample(), kTickTime);
  ASSERT_GE(rows.size(), 8u);
  // Rows 0 to 4 are the fixed metrics, so pressure starts at 5.
  expect_rows({rows.begin() + 5, rows.begin() + 8},
              {
                  {"tarn.host.cpu.pressure", "1", 0.015, "stall", "some"},
                  {"tarn.host.memory.pressure", "1", 0.02, "stall", "some"},
                  {"tarn.host.memory.pressure", "1", 0.005, "stall", "full"},
              });
  // A disk row right after the memory pressure shows that io added nothing.
  EXPECT_EQ(rows[8].name, "tarn.host.disk.total");
}

TEST_F(HostSamplerTest, TickTimeIsZeroBeforeTheEpochAndNetworkStartStaysTheBootTime) {
  HostSampler sampler(options(proc.root() + "/pressure-absent"));
  // btime changes after the sampler was built, yet the sums must keep the start time read at
  // construction, or their cumulative series would seem to restart.
  proc.write("stat", testing::proc_stat("100 0 100 500 0 0 0 100 0 0", "1800000000"));
  wall_clock = std::chrono::system_clock::time_point{} - std::chrono::hours(1);
  const ExportMetricsRequest request = sampler.sample();
  // Called for its checks alone: every point must carry time 0, since the clock stands an hour
  // before the epoch.
  rows_of(request, 0);
  const auto& metrics = request.resource_metrics(0).scope_metrics(0).metrics();
  // Network metrics come last, so the final one is a sum with a start time.
  EXPECT_EQ(metrics[metrics.size() - 1].sum().data_points(0).start_time_unix_nano(), kBootTime);
}

}  // namespace
}  // namespace tarn::host
