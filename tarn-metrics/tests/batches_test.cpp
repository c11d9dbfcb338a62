// Cutting metric exports into batches: validation order, run sizes, halving on the byte bound,
// service and host names, and the measured length against the real batch text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/metrics.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace otlp = opentelemetry::proto::metrics::v1;
using Request = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

// Appends without looking for an existing key, so calling it twice with one key leaves two entries
// in order. ServiceAndHostNames relies on that to build duplicates.
void add_text(tarn::KeyValueList& list, const std::string& key, const std::string& text) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(text);
}

// Puts each metric in the first scope of the first resource, creating both only when the request
// has no resource yet, so several calls build one group. A request that already has a resource
// must also have a scope in it. With points at 0 the gauge is still selected as the metric's data,
// just empty. The returned pointer belongs to the request.
otlp::Metric* add_gauge(Request& request, int points, const std::string& name = "m") {
  if (request.resource_metrics_size() == 0)
    request.add_resource_metrics()->add_scope_metrics();
  otlp::Metric* metric =
      request.mutable_resource_metrics(0)->mutable_scope_metrics(0)->add_metrics();
  metric->set_name(name);
  otlp::Gauge* gauge = metric->mutable_gauge();
  for (int i = 0; i < points; ++i) {
    otlp::NumberDataPoint* point = gauge->add_data_points();
    // The step is 1000000 ns, one millisecond, so point i falls in millisecond 1700000000000 + i,
    // and its value is i. Tests can therefore read a point's position from either field.
    point->set_time_unix_nano(1700000000000000000ULL + i * 1000000ULL);
    point->set_as_int(i);
  }
  return metric;
}

// The default bounds are the largest that are accepted: ValidationOrder shows 257 points and
// 262145 bytes being refused.
tarn::Result<std::vector<tarn::MetricBatch>> split(const Request& request,
                                                   std::uint64_t max_points = 256,
                                                   std::uint64_t max_bytes = 262144,
                                                   std::string_view collector = "node-1") {
  return tarn::split_metric_batches(request.resource_metrics(), collector, max_points, max_bytes);
}

// Reads the gauge only. For a batch holding another kind of data, protobuf returns an empty
// default gauge and the size would come out as 0.
std::vector<int> run_sizes(const std::vector<tarn::MetricBatch>& batches) {
  std::vector<int> sizes;
  for (const tarn::MetricBatch& batch : batches)
    sizes.push_back(batch.metric->gauge().data_points_size());
  return sizes;
}

// Each row carries several faults at once where it can, and the expected message shows which check
// runs first: collector identity, then bounds, then the metrics themselves. The first row, for
// example, has a bad identity, zero bounds and an empty name, and reports the identity.
TEST(SplitMetricBatches, ValidationOrder) {
  Request nameless;
  add_gauge(nameless, 1, "");
  Request no_data;
  no_data.add_resource_metrics()->add_scope_metrics()->add_metrics()->set_name("m");
  Request no_data_then_nameless = no_data;
  // The nameless gauge joins the scope copied from no_data, as its second metric. The expected
  // failure is the first metric's missing data, so an earlier metric's fault wins over a later
  // one's, even though a name is checked before data within one metric.
  add_gauge(no_data_then_nameless, 1, "");
  const struct {
    const Request* request;
    std::string collector;
    std::uint64_t points;
    std::uint64_t bytes;
    const char* failure;
  } cases[] = {
      {&nameless, "bad.id", 0, 0, "invalid collector identity"},
      {&nameless, "", 1, 1024, "invalid collector identity"},
      {&nameless, "n", 0, 1024, "invalid batch bounds"},
      {&nameless, "n", 257, 1024, "invalid batch bounds"},
      {&nameless, "n", 1, 1023, "invalid batch bounds"},
      {&nameless, "n", 1, 262145, "invalid batch bounds"},
      {&nameless, "n", 1, 1024, "invalid metric name"},
      {&no_data, "n", 256, 262144, "metric has no data"},
      {&no_data_then_nameless, "n", 256, 262144, "metric has no data"},
  };
  for (const auto& c : cases) {
    auto batches = split(*c.request, c.points, c.bytes, c.collector);
    // Stops the test on an unexpected success, since error() on the next line is only meaningful
    // for a failed result.
    ASSERT_FALSE(batches) << c.failure;
    EXPECT_EQ(batches.error().text(), c.failure);
  }
  Request empty;
  // Both ends of the accepted ranges are inclusive, and a request with no metrics is a success
  // rather than an error.
  for (auto [points, bytes] : {std::pair{1, 1024}, {256, 262144}})
    EXPECT_TRUE(split(empty, points, bytes)) << points << " " << bytes;
}

TEST(SplitMetricBatches, MetricNameLength) {
  Request longest;
  add_gauge(longest, 1, std::string(512, 'n'));
  EXPECT_TRUE(split(longest));
  Request too_long;
  add_gauge(too_long, 1, std::string(513, 'n'));
  EXPECT_EQ(split(too_long).error().text(), "invalid metric name");
}

// An empty gauge and an empty sum differ from a metric with no data: the kind is set, so
// validation passes and there is simply nothing to put in a batch.
TEST(SplitMetricBatches, MetricsWithoutPointsYieldNothing) {
  Request request;
  add_gauge(request, 0);
  request.mutable_resource_metrics(0)->mutable_scope_metrics(0)->add_metrics()->set_name("s");
  // Selecting the sum is enough to set the metric's data field. Without this line the metric would
  // fail with "metric has no data". Index 1 is the metric added just above, after the gauge.
  request.mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_metrics(1)->mutable_sum();
  EXPECT_TRUE(split(request)->empty());
}

// 600 points cut at 256 give 256, 256 and 88. The second metric's 3 points start a batch of their
// own although the run of 88 has room, because a batch never mixes metrics.
TEST(SplitMetricBatches, RunsOfAtMostMaxPoints) {
  Request request;
  add_gauge(request, 600);
  add_gauge(request, 3, "second");
  auto batches = split(request);
  ASSERT_TRUE(batches);
  EXPECT_EQ(run_sizes(*batches), (std::vector<int>{256, 256, 88, 3}));
  // Runs are consecutive and keep their order.
  EXPECT_EQ((*batches)[1].metric->gauge().data_points(0).as_int(), 256);
  // The third run starts at point 512, so its last index, 87, is point 599.
  EXPECT_EQ((*batches)[2].metric->gauge().data_points(87).as_int(), 599);
  EXPECT_EQ((*batches)[3].metric->name(), "second");
  // start_ms and end_ms belong to the run.
  EXPECT_EQ((*batches)[1].start_ms, 1700000000256u);
  EXPECT_EQ((*batches)[1].end_ms, 1700000000511u);
  // With one point per batch the count is the total over both metrics, 600 + 3.
  EXPECT_EQ(run_sizes(*split(request, 1)).size(), 603u);
}

TEST(SplitMetricBatches, StartAndEndAreTheSmallestAndLargestTimes) {
  Request request;
  otlp::Metric* metric = add_gauge(request, 3);
  // The largest time comes first and the smallest in the middle, so taking the first and last
  // points would give wrong bounds. 5000000999 ns also shows that the part below a millisecond is
  // dropped, giving 5000.
  metric->mutable_gauge()->mutable_data_points(0)->set_time_unix_nano(5000000999);
  metric->mutable_gauge()->mutable_data_points(1)->set_time_unix_nano(1000000);
  metric->mutable_gauge()->mutable_data_points(2)->set_time_unix_nano(3000000);
  auto batches = split(request);
  EXPECT_EQ((*batches)[0].start_ms, 1u);
  EXPECT_EQ((*batches)[0].end_ms, 5000u);
  EXPECT_NE(tarn::encode_metric_batch((*batches)[0]).find(R"("start_ms":1.0,"end_ms":5000.0,)"),
            std::string::npos);
}

TEST(SplitMetricBatches, HalvesARunThatIsTooLongAndTriesTheNextAtFullSize) {
  Request request;
  otlp::Metric* metric = add_gauge(request, 600);
  // Fat points at the start: the first run of 256 does not fit, 128 does not either, 64 does.
  for (int i = 0; i < 200; ++i)
    add_text(*metric->mutable_gauge()->mutable_data_points(i)->mutable_attributes(), "pad",
             std::string(1000, 'x'));
  // Chosen between two sizes: 64 fat points take about 90 KB of text and fit, while 128 take about
  // 180 KB and do not. After 3 × 64 = 192 points, the run of 256 ends at point 448 and leaves 152.
  const std::uint64_t bound = 100000;
  auto batches = split(request, 256, bound);
  ASSERT_TRUE(batches);
  // 256 -> 128 -> 64 (each fat point takes ~1.4 KB of Base64 text), two more runs of 64 fat
  // points; the next run, tried at 256 again, holds the last 8 fat points and fits.
  EXPECT_EQ(run_sizes(*batches), (std::vector<int>{64, 64, 64, 256, 152}));
  for (const tarn::MetricBatch& batch : *batches)
    EXPECT_LE(tarn::encode_metric_batch(batch).size(), bound);
}

// The run of two is halved to one point. The first point fits alone, but the second needs over
// 2600 Base64 characters against a bound of 1024 and cannot be halved further. The whole split
// then fails, and the batch already possible for the first point is not returned.
TEST(SplitMetricBatches, SinglePointBeyondTheByteBoundFails) {
  Request request;
  otlp::Metric* metric = add_gauge(request, 2);
  add_text(*metric->mutable_gauge()->mutable_data_points(1)->mutable_attributes(), "pad",
           std::string(2000, 'x'));
  auto batches = split(request, 256, 1024);
  ASSERT_FALSE(batches);
  EXPECT_EQ(batches.error().text(), "single metric point exceeds batch byte bound");
}

TEST(SplitMetricBatches, ServiceAndHostNames) {
  Request request;
  add_gauge(request, 1);
  auto* resource = request.mutable_resource_metrics(0)->mutable_resource();
  add_text(*resource->mutable_attributes(), "host.name", "h1");
  add_text(*resource->mutable_attributes(), "service.name", "first");
  add_text(*resource->mutable_attributes(), "service.name", "second");
  add_text(*resource->mutable_attributes(), "host.name", "h2");
  auto batches = split(request);
  // With duplicate keys the first entry wins, whichever order the two keys come in.
  EXPECT_EQ((*batches)[0].service_name, "first");
  EXPECT_EQ((*batches)[0].host_name, "h1");

  // The first host.name now holds an integer and the first service.name has no value. The later
  // entries "second" and "h2" are still valid text, yet both names come out empty: the first entry
  // with the key decides, with no fallback to a later one.
  resource->mutable_attributes(0)->mutable_value()->set_int_value(1);
  resource->mutable_attributes(1)->clear_value();
  batches = split(request);
  EXPECT_EQ((*batches)[0].service_name, "");
  EXPECT_EQ((*batches)[0].host_name, "");
  request.mutable_resource_metrics(0)->clear_resource();
  batches = split(request);
  EXPECT_EQ((*batches)[0].service_name, "");
  EXPECT_EQ((*batches)[0].resource, nullptr);
}

// Pins the exact key order and number form of the text. An absent resource or scope is written as
// null, whereas an unset schema URL is an empty string. The quote in the resource schema URL shows
// that strings are escaped.
TEST(SplitMetricBatches, GoldenBatchText) {
  Request request;
  add_gauge(request, 1);
  request.mutable_resource_metrics(0)->set_schema_url("r\"");
  auto batches = split(request);
  ASSERT_TRUE(batches);
  // The metric is 0a 01 6d (name "m") 2a 14 (gauge) 0a 12 (point) 19 00 00 2a 36 fe 9c 97 17
  // (time 1700000000000000000, fixed64) 31 00 00 00 00 00 00 00 00 (as_int 0).
  EXPECT_EQ(tarn::encode_metric_batch((*batches)[0]),
            R"({"version":1,"metric_name":"m","start_ms":1700000000000.0,)"
            R"("end_ms":1700000000000.0,"kind":"gauge","collector_id":"node-1",)"
            R"("service_name":"","host_name":"","resource":null,"resource_schema_url":"r\"",)"
            R"("scope":null,"scope_schema_url":"",)"
            R"("metric":"CgFtKhQKEhkAACo2/pyXFzEAAAAAAAAAAA=="})");
}

// The length that split_metric_batches computes equals the length of the real text: a bound set
// to the real length of a run keeps the run; one byte less halves it.
TEST(SplitMetricBatches, MeasuredLengthIsTheRealTextLength) {
  // The shapes vary what can change the text length: escaped characters, nested metadata, the kind
  // of data, unknown fields, uneven point sizes and the number of digits in the times.
  std::vector<Request> shapes;
  {
    Request r;
    add_gauge(r, 8);
    shapes.push_back(r);
  }
  {
    Request r;
    // The quote and the control character take more room once escaped in JSON than in the raw
    // name, while c3 a9 is one two-byte UTF-8 character. A measurement that used raw lengths would
    // be off.
    otlp::Metric* metric = add_gauge(r, 8, "na\"me\x01\xc3\xa9");
    metric->set_description(std::string(300, 'd'));
    add_text(*metric->add_metadata()->mutable_value()->mutable_kvlist_value()->mutable_values(),
             "k", "v");
    auto* group = r.mutable_resource_metrics(0);
    group->set_schema_url("https://schema/\n");
    add_text(*group->mutable_resource()->mutable_attributes(), "service.name", "s\\vc");
    add_text(*group->mutable_resource()->mutable_attributes(), "host.name", std::string(200, 'h'));
    group->mutable_scope_metrics(0)->mutable_scope()->set_name("scope");
    group->mutable_scope_metrics(0)->set_schema_url("\t");
    // This stores a copy, so the shape must be complete by now: later changes through metric or
    // group would not reach it.
    shapes.push_back(r);
  }
  {
    Request r;
    otlp::Metric* metric = r.add_resource_metrics()->add_scope_metrics()->add_metrics();
    metric->set_name("h");
    otlp::Histogram* histogram = metric->mutable_histogram();
    histogram->set_aggregation_temporality(otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
    for (int i = 0; i < 8; ++i) {
      otlp::HistogramDataPoint* p = histogram->add_data_points();
      // The times run from 2^40 to 2^47 ns, which is 1099511 to 140737488 ms, so start and end
      // have different numbers of digits.
      p->set_time_unix_nano(1ULL << (40 + i));
      // Point i gets 20 × i buckets, from none up to 140, and a label of up to 210 characters. The
      // points differ greatly in size, so the length of a run cannot be guessed from its point
      // count.
      for (int b = 0; b < 20 * i; ++b)
        p->add_bucket_counts(b * 1000);
      add_text(*p->mutable_attributes(), "i", std::string(i * 30, 'a'));
    }
    // Unknown fields on the metric and on the data message travel with every batch.
    otlp::Metric extra;
    extra.ParseFromString(std::string("\xfa\x01\x03xyz", 6));  // field 31, 3 bytes
    // The parsed message has neither a name nor data, so the merge adds only the unknown field.
    // The name and the histogram stay as they are, and the histogram pointer remains usable below.
    r.mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_metrics(0)->MergeFrom(extra);
    otlp::Histogram extra_data;
    extra_data.ParseFromString(std::string("\xa0\x01\x07", 3));  // field 20, varint 7
    histogram->MergeFrom(extra_data);
    shapes.push_back(r);
  }
  {
    Request r;
    otlp::Metric* metric = r.add_resource_metrics()->add_scope_metrics()->add_metrics();
    metric->set_name("x");
    auto* sum = metric->mutable_sum();
    sum->set_is_monotonic(true);
    for (int i = 0; i < 8; ++i) {
      auto* p = sum->add_data_points();
      // Times fall as i grows, from 7999992 ns (7 ms) to 999999 ns (0 ms), so the earliest time
      // belongs to the last point.
      p->set_time_unix_nano(999999ULL * (8 - i));  // start below one millisecond
      p->set_as_double(i);
    }
    shapes.push_back(r);
  }
  {
    Request r;
    otlp::Metric* metric = r.add_resource_metrics()->add_scope_metrics()->add_metrics();
    metric->set_name("s");
    // Times of 1 to 8 ns all round down to millisecond 0, giving a start and an end of zero.
    for (int i = 0; i < 8; ++i)
      metric->mutable_summary()->add_data_points()->set_time_unix_nano(i + 1);
    shapes.push_back(r);
  }
  int checked = 0;
  for (Request& request : shapes) {
    // The padding lifts every shape above 1024 bytes, the smallest byte bound accepted. Without
    // it, a short shape would be refused for its bounds before its length was ever measured.
    add_text(*request.mutable_resource_metrics(0)->mutable_resource()->mutable_attributes(), "pad",
             std::string(1000, 'p'));
    auto whole = split(request, 8);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 1u);  // one metric of 8 points per shape
    const std::size_t length = tarn::encode_metric_batch((*whole)[0]).size();
    ASSERT_GE(length, 1024u);
    // The bound is inclusive: a text of exactly this length is kept whole.
    auto exact = split(request, 8, length);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 1u) << "shape " << checked;
    auto shorter = split(request, 8, length - 1);
    ASSERT_TRUE(shorter);
    // Two batches mean that the 8 points were cut to 4 and the remaining 4 fitted in one further
    // run.
    EXPECT_EQ(shorter->size(), 2u) << "shape " << checked;
    ++checked;
  }
  EXPECT_EQ(checked, 5);
}

}  // namespace

namespace {

// The request is destroyed at the end of the inner block, before the batches are read. Decoding
// all 300 points afterwards, in runs of 256 and 44, shows that the batches own what they need.
TEST(SplitMetricBatches, BatchesOutliveTheRequest) {
  std::vector<tarn::MetricBatch> batches;
  {
    Request request;
    add_gauge(request, 300);
    add_text(*request.mutable_resource_metrics(0)->mutable_resource()->mutable_attributes(),
             "service.name", "api");
    batches = *split(request);
  }
  ASSERT_EQ(batches.size(), 2u);
  auto points = tarn::normalize_metric_batches(batches);
  ASSERT_TRUE(points);
  EXPECT_EQ(points->size(), 300u);
  EXPECT_EQ(batches[1].service_name, "api");
}

}  // namespace

namespace {

// Batches made in place keep the request until they are compacted, and not after: the writer
// compacts a large request so that only the encodings are held while it is written.
TEST(SplitMetricBatches, CompactedInPlaceBatchesLetTheRequestGo) {
  auto request = std::make_shared<Request>();
  add_gauge(*request, 600);
  add_text(*request->mutable_resource_metrics(0)->mutable_resource()->mutable_attributes(),
           "service.name", "api");
  // Gives the batches a scope that is present, so that the pointer comparison further down is
  // between real objects and not between two nulls.
  request->mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_scope()->set_name("s");
  // Watches the request without keeping it alive, so expired() tells whether any owner is left.
  const std::weak_ptr<Request> held = request;
  // The last argument hands the batches a share in the request's ownership, since they refer to
  // its contents instead of copying them.
  tarn::Result<std::vector<tarn::MetricBatch>> batches = tarn::split_metric_batches_in_place(
      request->resource_metrics(), "node-1", 256, 262144, request);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 3u);
  // Decoded before compaction to serve as the reference for the comparison at the end. These
  // points stay alive while the request is expected to go, so they must not hold it either.
  const tarn::Result<std::vector<tarn::MetricPoint>> decoded =
      tarn::normalize_metric_batches(*batches);
  ASSERT_TRUE(decoded);
  // Drops the test's own share. From here only the batches can keep the request alive, which gives
  // both expired() checks their meaning.
  request.reset();
  EXPECT_FALSE(held.expired());

  tarn::compact_metric_batches(*batches);
  EXPECT_TRUE(held.expired());
  // The batches of one resource and scope still share their copies, and give the same points.
  EXPECT_EQ((*batches)[0].resource, (*batches)[2].resource);
  EXPECT_EQ((*batches)[0].scope, (*batches)[2].scope);
  const tarn::Result<std::vector<tarn::MetricPoint>> compacted =
      tarn::normalize_metric_batches(*batches);
  ASSERT_TRUE(compacted);
  // Equal sizes are required before the loop, which indexes both lists by the same i and so also
  // checks that the order is unchanged.
  ASSERT_EQ(compacted->size(), decoded->size());
  for (std::size_t i = 0; i < decoded->size(); ++i)
    EXPECT_EQ((*compacted)[i].json, (*decoded)[i].json) << i;
}

}  // namespace
