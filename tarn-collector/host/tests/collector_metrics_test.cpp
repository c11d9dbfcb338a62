// The collector's own figures as metric points after a host tick's rows: names, units, kinds,
// attributes and values in their order, the host rows untouched, and a request the metric path
// stores as it is.
#include "tarn/host/collector_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proc_fixture.hpp"
#include "tarn/host/sampler.hpp"
#include "tarn/metrics.hpp"

namespace tarn::host {
namespace {

namespace otlp_metrics = opentelemetry::proto::metrics::v1;
using namespace telemetry;

// The odd last digits matter: doubles near 1.7 * 10^18 are 256 apart, so a time that passed
// through a double would not come back equal to this one.
constexpr uint64_t kTickTime = 1'712'345'678'123'456'789ull;
// Lies 678 seconds before the tick and differs from the boot time in host_request, so a sum that
// took its start time from the wrong source is noticed.
constexpr uint64_t kProcessStart = 1'712'345'000'000'000'000ull;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A metric and its single data point flattened into plain values, so that an expected list can be
// written as a table and compared field by field.
struct Row {
  std::string name;
  std::string unit;
  std::string kind;  // "gauge", "sum" or "histogram"
  Attributes attributes;
  double value;  // a histogram's count
};

// Checks what every appended metric shares and returns its row.
Row row_of(const otlp_metrics::Metric& metric) {
  // Only EXPECT checks are possible in this function, since the fatal ASSERT macros need a
  // function that returns void. A failed check is recorded and the row is still built.
  EXPECT_EQ(metric.description(), "");
  EXPECT_EQ(metric.metadata_size(), 0);
  Row row{metric.name(), metric.unit(), "", {}, 0};
  // Generic because number points and histogram points are unrelated message types that happen to
  // share these accessors. It captures `row` by reference and fills in its attributes in the order
  // in which the point holds them.
  auto read_attributes = [&](const auto& point) {
    for (const auto& attribute : point.attributes()) {
      EXPECT_TRUE(attribute.value().has_string_value()) << metric.name();
      row.attributes.emplace_back(attribute.key(), attribute.value().string_value());
    }
    EXPECT_EQ(point.time_unix_nano(), kTickTime) << metric.name();
    EXPECT_EQ(point.flags(), 0u);
    EXPECT_EQ(point.exemplars_size(), 0);
  };
  auto read_number = [&](const otlp_metrics::NumberDataPoint& point) {
    read_attributes(point);
    // as_double() gives 0 when the point holds an integer or nothing, so without this check a
    // wrongly typed point could pass for a row whose expected value is 0.
    EXPECT_EQ(point.value_case(), otlp_metrics::NumberDataPoint::kAsDouble) << metric.name();
    row.value = point.as_double();
  };
  if (metric.has_gauge()) {
    row.kind = "gauge";
    EXPECT_EQ(metric.gauge().data_points_size(), 1);
    read_number(metric.gauge().data_points(0));
    // A gauge is a momentary value and must carry no start time, unlike the two cumulative kinds
    // below.
    EXPECT_EQ(metric.gauge().data_points(0).start_time_unix_nano(), 0u);
  } else if (metric.has_sum()) {
    row.kind = "sum";
    EXPECT_EQ(metric.sum().aggregation_temporality(),
              otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    EXPECT_TRUE(metric.sum().is_monotonic());
    EXPECT_EQ(metric.sum().data_points_size(), 1);
    read_number(metric.sum().data_points(0));
    EXPECT_EQ(metric.sum().data_points(0).start_time_unix_nano(), kProcessStart);
  } else if (metric.has_histogram()) {
    row.kind = "histogram";
    EXPECT_EQ(metric.histogram().aggregation_temporality(),
              otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    // A histogram has no monotonic flag to check. Its row keeps only the count; the test that
    // needs the buckets, bounds and sum reads them from the point directly.
    EXPECT_EQ(metric.histogram().data_points_size(), 1);
    const otlp_metrics::HistogramDataPoint& point = metric.histogram().data_points(0);
    read_attributes(point);
    EXPECT_EQ(point.start_time_unix_nano(), kProcessStart);
    row.value = static_cast<double>(point.count());
  } else {
    // The kind stays empty here, so the comparison in expect_rows fails for this row as well.
    ADD_FAILURE() << metric.name() << " has no gauge, sum or histogram";
  }
  return row;
}

void expect_rows(const google::protobuf::RepeatedPtrField<otlp_metrics::Metric>& metrics, int first,
                 const std::vector<Row>& expected) {
  // `first` is the number of leading rows to skip, normally the host's. The size check is fatal
  // because the loop would otherwise index past the end of the list, but it ends only this helper:
  // the calling test goes on.
  ASSERT_EQ(metrics.size() - first, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const Row actual = row_of(metrics.Get(first + static_cast<int>(i)));
    // Adds the position and the expected name to each failure below, since the same metric name
    // can occur in several rows.
    SCOPED_TRACE(::testing::Message() << i << " " << expected[i].name);
    EXPECT_EQ(actual.name, expected[i].name);
    EXPECT_EQ(actual.unit, expected[i].unit);
    EXPECT_EQ(actual.kind, expected[i].kind);
    EXPECT_EQ(actual.attributes, expected[i].attributes);
    EXPECT_EQ(actual.value, expected[i].value);
  }
}

ExportMetricsRequest host_request() {
  // Gives ten host rows: five fixed ones, one pressure sample, total and free for "/", and
  // received and transmitted for "eth0". The used memory comes out as 2000 - 500 = 1500.
  const HostSnapshot snapshot{12.5f, 2000, 500, {{"/", 1000, 250}}, {{"eth0", 111, 222}}};
  return build_host_request({"build-host", 1'700'000'000'000'000'000ull}, snapshot,
                            {{"cpu", {{"some", 0.5}}}}, kTickTime);
}

// Figures with something in most slots, none in slot order.
Snapshot busy_figures() {
  Snapshot figures;
  figures.start_time_unix_nano = kProcessStart;
  // The signals are filled in as logs, metrics, traces, while the expected rows run metrics,
  // traces, logs, so rows that merely followed the order of assignment would fail. Status 299 is
  // there for the slot reported as "other".
  figures.exports_answered[index(Signal::logs)][status_slot(415)] = 1;
  figures.exports_answered[index(Signal::metrics)][status_slot(200)] = 5;
  figures.exports_answered[index(Signal::traces)][status_slot(299)] = 2;
  figures.exports_answered[index(Signal::metrics)][status_slot(503)] = 4;
  figures.exports_abandoned[index(Signal::traces)] = 1;
  figures.requests_active = 2;
  figures.requests_refused = 3;
  figures.records_stored[index(Signal::logs)] = 4;
  figures.records_stored[index(Signal::metrics)] = 40;
  auto& bulk_calls = figures.store_calls[index(StoreMethod::bulk_write)];
  // Code 14 is gRPC's UNAVAILABLE, and the expected row carries that name as its outcome. It is
  // set before the ok count but has to be reported after it.
  bulk_calls[index(store_outcome_of_code(14))] = 2;
  bulk_calls[index(StoreOutcome::ok)] = 6;
  figures.store_calls[index(StoreMethod::credential_exchange)][index(StoreOutcome::ok)] = 1;
  // This method gets a call but no duration, so it must show up among the calls and have no
  // histogram row.
  figures.store_calls[index(StoreMethod::put_sequence)][index(StoreOutcome::deadline)] = 1;
  figures.store_retries[index(StoreMethod::bulk_write)] = 2;
  auto& bulk_durations = figures.store_durations[index(StoreMethod::bulk_write)];
  // Seven observations in one bucket and one in the last give the count of 8 that the expected row
  // holds.
  bulk_durations.bucket_counts[3] = 7;
  bulk_durations.bucket_counts[kDurationBucketCount - 1] = 1;
  // 21.5 seconds in nanoseconds. The value has an exact binary form, so the test can compare the
  // converted sum for equality.
  bulk_durations.sum_nanos = 21'500'000'000;
  figures.store_durations[index(StoreMethod::credential_exchange)].bucket_counts[0] = 1;
  figures.token_exchanges[index(TokenExchangeReason::empty)] = 1;
  return figures;
}

TEST(CollectorMetrics, FollowTheUntouchedHostRowsInTheirOrder) {
  const ExportMetricsRequest host = host_request();
  // Appending changes the request in place, so the original is kept to compare against.
  ExportMetricsRequest request = host;
  append_collector_metrics(request, busy_figures(), kTickTime);

  ASSERT_EQ(request.resource_metrics_size(), 1);
  ASSERT_EQ(request.resource_metrics(0).scope_metrics_size(), 1);
  const auto& metrics = request.resource_metrics(0).scope_metrics(0).metrics();
  const auto& host_metrics = host.resource_metrics(0).scope_metrics(0).metrics();
  ASSERT_GT(metrics.size(), host_metrics.size());
  // Comparing serialized bytes covers every field of a host row, including those that row_of does
  // not look at.
  for (int i = 0; i < host_metrics.size(); ++i)
    EXPECT_EQ(metrics.Get(i).SerializeAsString(), host_metrics.Get(i).SerializeAsString()) << i;
  ExportMetricsRequest without_appended = request;
  auto* scope = without_appended.mutable_resource_metrics(0)->mutable_scope_metrics(0);
  // With the appended tail cut off, the whole request must equal the original again. This catches
  // a change outside the metric list, for example to the resource's attributes or to the scope,
  // which the row comparison above cannot see.
  scope->mutable_metrics()->DeleteSubrange(host_metrics.size(),
                                           metrics.size() - host_metrics.size());
  EXPECT_EQ(without_appended.SerializeAsString(), host.SerializeAsString());

  expect_rows(
      metrics, host_metrics.size(),
      {
          {"tarn.collector.exports.answered",
           "{request}",
           "sum",
           {{"signal", "metrics"}, {"status", "200"}},
           5},
          {"tarn.collector.exports.answered",
           "{request}",
           "sum",
           {{"signal", "metrics"}, {"status", "503"}},
           4},
          {"tarn.collector.exports.answered",
           "{request}",
           "sum",
           {{"signal", "traces"}, {"status", "other"}},
           2},
          {"tarn.collector.exports.answered",
           "{request}",
           "sum",
           {{"signal", "logs"}, {"status", "415"}},
           1},
          {"tarn.collector.exports.abandoned", "{request}", "sum", {{"signal", "traces"}}, 1},
          {"tarn.collector.requests.active", "{request}", "gauge", {}, 2},
          {"tarn.collector.requests.refused", "{request}", "sum", {}, 3},
          {"tarn.collector.records.stored", "{record}", "sum", {{"signal", "metrics"}}, 40},
          {"tarn.collector.records.stored", "{record}", "sum", {{"signal", "logs"}}, 4},
          {"tarn.collector.store.calls",
           "{call}",
           "sum",
           {{"method", "BulkWrite"}, {"outcome", "ok"}},
           6},
          {"tarn.collector.store.calls",
           "{call}",
           "sum",
           {{"method", "BulkWrite"}, {"outcome", "UNAVAILABLE"}},
           2},
          {"tarn.collector.store.calls",
           "{call}",
           "sum",
           {{"method", "PutSequence"}, {"outcome", "deadline"}},
           1},
          {"tarn.collector.store.calls",
           "{call}",
           "sum",
           {{"method", "ExchangeClientCredentials"}, {"outcome", "ok"}},
           1},
          {"tarn.collector.store.retries", "{retry}", "sum", {{"method", "BulkWrite"}}, 2},
          {"tarn.collector.store.duration", "s", "histogram", {{"method", "BulkWrite"}}, 8},
          {"tarn.collector.store.duration",
           "s",
           "histogram",
           {{"method", "ExchangeClientCredentials"}},
           1},
          {"tarn.collector.store.token_exchanges", "{exchange}", "sum", {{"reason", "empty"}}, 1},
      });

  // The histogram carries every bucket and the fixed bounds, its sum in seconds.
  const otlp_metrics::HistogramDataPoint& durations =
      metrics.Get(metrics.size() - 3).histogram().data_points(0);
  // This is the BulkWrite histogram: only the histogram of the credential exchange and the token
  // exchange row come after it, hence the index of size - 3.
  EXPECT_EQ(durations.sum(), 21.5);
  // The figures hold no smallest or largest duration, so both fields have to be absent rather than
  // 0.
  EXPECT_FALSE(durations.has_min());
  EXPECT_FALSE(durations.has_max());
  // Fifteen bounds make sixteen buckets, the last one for durations above 20 seconds. A receiver
  // relies on there being one more bucket than bounds, so a new bound changes both numbers here.
  ASSERT_EQ(durations.explicit_bounds_size(), 15);
  EXPECT_EQ(durations.explicit_bounds(0), 0.0005);
  EXPECT_EQ(durations.explicit_bounds(14), 20.0);
  ASSERT_EQ(durations.bucket_counts_size(), 16);
  EXPECT_EQ(durations.bucket_counts(3), 7u);
  // Index 15 is kDurationBucketCount - 1, the bucket that busy_figures filled with one
  // observation.
  EXPECT_EQ(durations.bucket_counts(15), 1u);
}

TEST(CollectorMetrics, NothingCountedYetGivesTheGaugeAndTheRefusals) {
  ExportMetricsRequest request = host_request();
  const int host_rows = request.resource_metrics(0).scope_metrics(0).metrics_size();
  // Apart from the start time nothing is set. Counters that are split by signal, method or reason
  // give no row while they are 0, but the active and refused requests are reported even then.
  Snapshot figures;
  figures.start_time_unix_nano = kProcessStart;
  append_collector_metrics(request, figures, kTickTime);
  expect_rows(request.resource_metrics(0).scope_metrics(0).metrics(), host_rows,
              {
                  {"tarn.collector.requests.active", "{request}", "gauge", {}, 0},
                  {"tarn.collector.requests.refused", "{request}", "sum", {}, 0},
              });

  // A request without a resource has no scope to append to; it has to stay empty instead of
  // gaining a resource of its own.
  ExportMetricsRequest empty;
  append_collector_metrics(empty, figures, kTickTime);
  EXPECT_EQ(empty.resource_metrics_size(), 0);
}

TEST(CollectorMetrics, TheSpoolsFiguresFollowOnlyWhenASpoolIsConfigured) {
  Snapshot figures;
  figures.start_time_unix_nano = kProcessStart;
  // The numbers are non-zero on purpose: only the false flag in front may keep the rows out, not a
  // rule that drops zeros. The other values are bytes, objects, time of the oldest, appends,
  // drained and corrupt.
  figures.spool = SpoolFigures{false, 10, 2, kTickTime - 5'000'000'000, 3, 4, 1};
  ExportMetricsRequest without = host_request();
  const int host_rows = without.resource_metrics(0).scope_metrics(0).metrics_size();
  append_collector_metrics(without, figures, kTickTime);
  EXPECT_EQ(without.resource_metrics(0).scope_metrics(0).metrics_size(), host_rows + 2)
      << "no spool rows without a spool";

  // The first time is 5.5 seconds before the tick and must be cut to 5, not rounded to 6. The
  // second stands for an empty spool. The third is one nanosecond after the tick, where a plain
  // unsigned subtraction would wrap to an age of centuries.
  const std::uint64_t oldest[] = {kTickTime - 5'500'000'000, 0, kTickTime + 1};
  const double age[] = {5, 0, 0};  // whole seconds; none when empty or the clock stepped back
  for (int i = 0; i < 3; ++i) {
    figures.spool = SpoolFigures{true, 10, 2, oldest[i], 3, 4, 1};
    ExportMetricsRequest request = host_request();
    append_collector_metrics(request, figures, kTickTime);
    // The spool's rows start two places after the host's, behind the active and refused requests.
    expect_rows(request.resource_metrics(0).scope_metrics(0).metrics(), host_rows + 2,
                {
                    {"tarn.collector.spool.bytes", "By", "gauge", {}, 10},
                    {"tarn.collector.spool.objects", "{object}", "gauge", {}, 2},
                    {"tarn.collector.spool.oldest_age", "s", "gauge", {}, age[i]},
                    {"tarn.collector.spool.appends", "{append}", "sum", {}, 3},
                    {"tarn.collector.spool.drained", "{object}", "sum", {}, 4},
                    {"tarn.collector.spool.corrupt", "{entry}", "sum", {}, 1},
                });
  }
}

TEST(CollectorMetrics, TheMetricPathStoresThem) {
  // Runs the appended figures through the same splitting and normalizing functions as any other
  // metrics, so a row they would reject fails here.
  ExportMetricsRequest request = host_request();
  append_collector_metrics(request, busy_figures(), kTickTime);
  Result<std::vector<MetricBatch>> batches =
      split_metric_batches(request.resource_metrics(), "node-1", 256, 262144);
  ASSERT_TRUE(batches) << batches.error().text();
  Result<std::vector<MetricPoint>> points = normalize_metric_batches(*batches);
  ASSERT_TRUE(points) << points.error().text();
  // Each metric holds exactly one data point, so the number of points has to equal the number of
  // metrics; a lower number would mean that a row was dropped on the way.
  ASSERT_EQ(points->size(),
            static_cast<size_t>(request.resource_metrics(0).scope_metrics(0).metrics_size()));
  // The points keep the order of the metrics, so size - 3 is the BulkWrite histogram again.
  const std::string& durations = (*points)[points->size() - 3].json;
  EXPECT_NE(durations.find(R"("name":"tarn.collector.store.duration")"), std::string::npos);
  EXPECT_NE(durations.find(R"("kind":"histogram")"), std::string::npos) << durations;
  EXPECT_NE(durations.find(R"("temporality":"cumulative")"), std::string::npos) << durations;
  // The start time is expected as a quoted string with all of its digits, the value of
  // kProcessStart; a JSON reader that stores numbers as doubles could not keep every such integer
  // exact.
  EXPECT_NE(durations.find(R"("start_timestamp_ns":"1712345000000000000")"), std::string::npos)
      << durations;
}

TEST(CollectorMetrics, TheSamplerAppendsItsFiguresAfterTheHostRows) {
  testing::ProcFixture proc;
  // From here on the fixture supplies the files and the space query, so the rows do not depend on
  // the machine that runs the test.
  proc.write("stat", testing::proc_stat("100 0 100 500 0 0 0 100 0 0"));
  proc.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  proc.write("self/mountinfo", testing::mountinfo_line("8:1", "/", "/", "ext4"));
  proc.write("net/dev", std::string(testing::kNetDevHeader) + "  eth0: 10 0 0 0 0 0 0 0 20 0\n");
  proc.spaces = {{"/", {4096, 100, 50}}};
  Telemetry figures(kProcessStart);
  // The one figure counted, which adds a third row to the two that are reported even at 0.
  figures.records_stored(Signal::traces, 3);

  HostSamplerOptions options;
  options.proc_root = proc.root();
  // A directory that does not exist makes each pressure read fail, and sample() leaves such
  // classes out, so no pressure row disturbs the count below.
  options.pressure_directory = proc.root() + "/pressure-absent";
  options.space_query = proc.space_query();
  // A fixed clock lets row_of compare the time of each appended point with kTickTime exactly.
  options.wall_clock = [] {
    return std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(kTickTime);
  };
  // The sampler keeps this plain pointer and reads through it at every sample. `figures` is
  // declared before the sampler and is therefore destroyed after it.
  options.collector_figures = &figures;
  HostSampler sampler(options);
  const ExportMetricsRequest request = sampler.sample();
  const auto& metrics = request.resource_metrics(0).scope_metrics(0).metrics();
  // Five fixed rows, one file system, one interface; then the figures.
  ASSERT_EQ(metrics.size(), 9 + 3);
  // Index 8 is the last host row, so the collector's figures begin at 9.
  EXPECT_EQ(metrics.Get(8).name(), "tarn.host.network.transmitted");
  expect_rows(metrics, 9,
              {
                  {"tarn.collector.requests.active", "{request}", "gauge", {}, 0},
                  {"tarn.collector.requests.refused", "{request}", "sum", {}, 0},
                  {"tarn.collector.records.stored", "{record}", "sum", {{"signal", "traces"}}, 3},
              });
}

}  // namespace
}  // namespace tarn::host
