// Metric-point records: value objects, exemplars, series identity, record identity, failures in
// their order, the size bound and the object key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarn/json_member.hpp"
#include "tarn/metrics.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace otlp = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::resource::v1::Resource;

// Has a part below one millisecond: it is 1700000000123 ms plus 456789 ns, so tests can tell the
// shortened timestamp_ms from the full timestamp_ns.
constexpr std::uint64_t kTime = 1700000000123456789ULL;

// Does not check for an existing key; the failure tests call it twice with one key to produce
// duplicates.
void add_int(tarn::KeyValueList& list, const std::string& key, std::int64_t n) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(n);
}

void add_text(tarn::KeyValueList& list, const std::string& key, const std::string& text) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(text);
}

tarn::MetricBatch batch_of(const otlp::Metric& metric, bool with_resource = true) {
  tarn::MetricBatch batch;
  if (with_resource) {
    auto resource = std::make_shared<Resource>();
    add_text(*resource->mutable_attributes(), "service.name", "api");
    batch.resource = resource;
  }
  auto scope = std::make_shared<common::InstrumentationScope>();
  scope->set_name("meter");
  batch.scope = scope;
  batch.resource_schema_url = "https://r";
  batch.metric = std::make_shared<otlp::Metric>(metric);
  batch.collector_id = "node-1";
  return batch;
}

otlp::Metric gauge_metric() {
  otlp::Metric metric;
  metric.set_name("cpu");
  metric.set_unit("1");
  metric.set_description("CPU use");
  otlp::NumberDataPoint* point = metric.mutable_gauge()->add_data_points();
  point->set_time_unix_nano(kTime);
  point->set_as_double(0.25);
  add_text(*point->mutable_attributes(), "cpu", "0");
  return metric;
}

// A metric of the batch that the test may change (a fresh copy, so that copies of the batch
// keep theirs).
otlp::Metric& m(tarn::MetricBatch& batch) {
  // Each call installs a new copy, so a pointer obtained from an earlier call no longer leads to
  // the metric in this batch. Consecutive calls still add up, because each copy starts from the
  // result of the one before. The batch must hold a decoded metric, so this does not work after
  // compact_metric_batches.
  auto copy = std::make_shared<otlp::Metric>(*batch.metric);
  batch.metric = copy;
  return *copy;
}

tarn::Result<std::vector<tarn::MetricPoint>> normalize(const tarn::MetricBatch& batch) {
  return tarn::normalize_metric_batches({batch});
}

// For batches that must convert to exactly one record. The error text is streamed only when the
// expectation fails, so error() is not called on a successful result.
tarn::MetricPoint only_point(const tarn::MetricBatch& batch) {
  tarn::Result<std::vector<tarn::MetricPoint>> points = normalize(batch);
  EXPECT_TRUE(points) << points.error().text();
  EXPECT_EQ(points->size(), 1u);
  return points->at(0);
}

// The member text of `name` in a record (up to the next member; good enough for flat members
// and for the objects that tests compare whole).
using tarn::testing::member;

// Turns success into a text as well, so that a table can compare good and failing outcomes in the
// same way.
std::string outcome_of(const tarn::Result<void>& result) {
  return result ? std::string("<success>") : result.error().text();
}

// The failure of normalizing `batch`, after checking that the checking pass (which builds no
// identity) and the batch held encoded end the same way.
std::string failure_of(const tarn::MetricBatch& batch) {
  tarn::Result<std::vector<tarn::MetricPoint>> points = normalize(batch);
  const std::string failure = points ? std::string("<success>") : points.error().text();
  EXPECT_EQ(outcome_of(tarn::check_metric_batches({batch})), failure);
  // compact_metric_batches changes its list in place, so it gets a copy of the batch and the
  // caller's batch keeps its decoded metric.
  std::vector<tarn::MetricBatch> compact = {batch};
  tarn::compact_metric_batches(compact);
  tarn::Result<std::vector<tarn::MetricPoint>> from_encoding =
      tarn::normalize_metric_batches(compact);
  EXPECT_EQ(from_encoding ? std::string("<success>") : from_encoding.error().text(), failure);
  return failure;
}

// Checks the full record text along with how both identities are derived. The expected text is
// first written with an empty record_id, because that form is what gets hashed.
TEST(MetricPointGolden, GaugePoint) {
  otlp::Metric metric = gauge_metric();
  metric.mutable_gauge()->mutable_data_points(0)->set_start_time_unix_nano(1700000000000000000ULL);
  const tarn::MetricPoint point = only_point(batch_of(metric));
  const std::string expected_without_id =
      R"({"schema_version":3,"signal":"metric","record_id":"","collector_id":"node-1",)"
      R"("series_id":")" +
      point.series_id +
      R"(","timestamp_ms":1700000000123,"timestamp_ns":"1700000000123456789",)"
      R"("start_timestamp_ns":"1700000000000000000",)"
      R"("metric":{"description":"CPU use","kind":"gauge","metadata":{},"monotonic":false,)"
      R"("name":"cpu","temporality":"unspecified","unit":"1"},)"
      R"("value":{"double":0.25,"integer":null,"special":null,"type":"double"},)"
      R"("resource":{"attributes":{"service.name":{"type":"string","value":"api"}},)"
      R"("dropped_attributes_count":0,"entity_refs":[],"schema_url":"https://r"},)"
      R"("scope":{"attributes":{},"dropped_attributes_count":0,"name":"meter","schema_url":"",)"
      R"("version":""},)"
      R"("attributes":{"cpu":{"type":"string","value":"0"}},"flags":0,"recorded":true,)"
      R"("exemplars":[]})";
  const std::string series =
      R"({"attributes":{"cpu":{"type":"string","value":"0"}},"collector":"node-1",)"
      R"("kind":"gauge","monotonic":false,"name":"cpu",)"
      R"("resource":{"attributes":{"service.name":{"type":"string","value":"api"}},)"
      R"("dropped_attributes_count":0,"entity_refs":[],"schema_url":"https://r"},)"
      R"("scope":{"attributes":{},"dropped_attributes_count":0,"name":"meter","schema_url":"",)"
      R"("version":""},"temporality":"unspecified","unit":"1"})";
  // The series is hashed from its own text, which holds attributes, collector, kind, monotonic
  // flag, name, resource, scope, temporality and unit, but no value, time, flags or description.
  EXPECT_EQ(point.series_id, tarn::content_hash(series));
  // A record cannot contain the hash of itself, so the identity is the hash of the record with
  // record_id left empty, and is filled in afterwards.
  EXPECT_EQ(point.record_id, tarn::content_hash(expected_without_id));
  std::string expected = expected_without_id;
  // The first empty string followed by a comma is the record_id, since schema_version and signal
  // before it are not empty. Adding 1 puts the hash between the two quotes. Moving an empty member
  // ahead of record_id would break this search.
  expected.insert(expected.find(R"("",)") + 1, point.record_id);
  EXPECT_EQ(point.json, expected);
  EXPECT_EQ(*tarn::encode_metric_point(point), expected);
  EXPECT_EQ(point.timestamp_ms, 1700000000123u);
  // The date folders come from the point's own time, here 14 November 2023 in UTC, not from the
  // time of the test run.
  EXPECT_EQ(*tarn::metric_object_key(point),
            "metrics/v3/2023/11/14/node-1/" + point.record_id + ".json");
}

// Covers a batch without a resource: the record still has a resource object, with empty attributes
// and the batch's schema URL. An unset start time is written as null.
TEST(MetricPointGolden, HistogramPoint) {
  otlp::Metric metric;
  metric.set_name("latency");
  metric.set_unit("ms");
  add_text(*metric.mutable_metadata(), "m", "x");
  otlp::Histogram* histogram = metric.mutable_histogram();
  histogram->set_aggregation_temporality(otlp::AGGREGATION_TEMPORALITY_DELTA);
  otlp::HistogramDataPoint* point = histogram->add_data_points();
  point->set_time_unix_nano(2000000);
  point->set_count(7);
  point->set_sum(12.5);
  // min is set and max is not: the record shows 0.5 for one and null for the other, so an absent
  // optional value stays apart from zero.
  point->set_min(0.5);
  // Two bounds cut the range into three buckets, so three counts follow.
  point->add_explicit_bounds(1);
  point->add_explicit_bounds(10);
  point->add_bucket_counts(1);
  point->add_bucket_counts(5);
  point->add_bucket_counts(1);
  // Flag 1 makes the record say "recorded":false, although the point carries a count, a sum and
  // buckets, and these are still written.
  point->set_flags(1);
  otlp::Exemplar* exemplar = point->add_exemplars();
  exemplar->set_as_int(3);
  exemplar->set_time_unix_nano(1500000);
  // Identifiers are raw bytes written as lower-case hex, two digits a byte: 16 bytes give 32
  // digits for the trace and 8 bytes give 16 for the span.
  exemplar->set_trace_id(std::string(16, '\x11'));
  exemplar->set_span_id(std::string(8, '\x22'));
  add_int(*exemplar->mutable_filtered_attributes(), "e", 1);
  const tarn::MetricPoint record = only_point(batch_of(metric, false));
  EXPECT_EQ(record.json,
            R"({"schema_version":3,"signal":"metric","record_id":")" + record.record_id +
                R"(","collector_id":"node-1","series_id":")" + record.series_id +
                R"(","timestamp_ms":2,"timestamp_ns":"2000000","start_timestamp_ns":null,)"
                R"("metric":{"description":"","kind":"histogram",)"
                R"("metadata":{"m":{"type":"string","value":"x"}},"monotonic":false,)"
                R"("name":"latency","temporality":"delta","unit":"ms"},)"
                R"("value":{"bucket_counts":[1,5,1],"count":7,"explicit_bounds":[1.0,10.0],)"
                R"("max":null,"min":0.5,"sum":12.5,"type":"histogram"},)"
                R"("resource":{"attributes":{},"dropped_attributes_count":0,"entity_refs":[],)"
                R"("schema_url":"https://r"},)"
                R"("scope":{"attributes":{},"dropped_attributes_count":0,"name":"meter",)"
                R"("schema_url":"","version":""},"attributes":{},"flags":1,"recorded":false,)"
                R"("exemplars":[{"filtered_attributes":{"e":{"type":"integer","value":1}},)"
                R"("span_id":"2222222222222222","timestamp_ns":"1500000",)"
                R"("trace_id":"11111111111111111111111111111111",)"
                R"("value":{"integer":3,"type":"integer"}}]})");
  EXPECT_EQ(*tarn::metric_object_key(record),
            "metrics/v3/1970/01/01/node-1/" + record.record_id + ".json");
}

TEST(MetricPointGolden, SummaryPoint) {
  otlp::Metric metric;
  metric.set_name("rpc");
  otlp::SummaryDataPoint* point = metric.mutable_summary()->add_data_points();
  // Exactly one day in nanoseconds. It becomes 86400000 ms, and the object key moves on to the
  // folder 1970/01/02.
  point->set_time_unix_nano(86400000000000ULL);
  // One nanosecond is the smallest start time that counts as set: it is written as "1", while the
  // unset start time in HistogramPoint gives null.
  point->set_start_time_unix_nano(1);
  point->set_count(3);
  // JSON has no number for NaN or infinity, so this sum and the infinite quantile value below are
  // written as the strings "NaN" and "+Infinity".
  point->set_sum(std::nan(""));
  auto* q = point->add_quantile_values();
  q->set_quantile(0.5);
  q->set_value(2);
  q = point->add_quantile_values();
  q->set_quantile(1);
  q->set_value(HUGE_VAL);
  const tarn::MetricPoint record = only_point(batch_of(metric, false));
  EXPECT_EQ(record.json,
            R"({"schema_version":3,"signal":"metric","record_id":")" + record.record_id +
                R"(","collector_id":"node-1","series_id":")" + record.series_id +
                R"(","timestamp_ms":86400000,"timestamp_ns":"86400000000000",)"
                R"("start_timestamp_ns":"1",)"
                R"("metric":{"description":"","kind":"summary","metadata":{},"monotonic":false,)"
                R"("name":"rpc","temporality":"unspecified","unit":""},)"
                R"("value":{"count":3,"quantile_values":[{"quantile":0.5,"value":2.0},)"
                R"({"quantile":1.0,"value":"+Infinity"}],"sum":"NaN","type":"summary"},)"
                R"("resource":{"attributes":{},"dropped_attributes_count":0,"entity_refs":[],)"
                R"("schema_url":"https://r"},)"
                R"("scope":{"attributes":{},"dropped_attributes_count":0,"name":"meter",)"
                R"("schema_url":"","version":""},"attributes":{},"flags":0,"recorded":true,)"
                R"("exemplars":[]})");
  EXPECT_EQ(*tarn::metric_object_key(record),
            "metrics/v3/1970/01/02/node-1/" + record.record_id + ".json");
}

// Each row sets at most one of the two values. A finite double goes into "double"; a non-finite
// one leaves that null and puts its name into "special", with the type still "double". The value 7
// appears with flags 1 and 2 to show that only the first makes recorded false, and that the value
// is kept either way.
TEST(MetricPointValues, NumberPoints) {
  const struct {
    std::optional<std::int64_t> as_int;
    std::optional<double> as_double;
    std::uint32_t flags;
    const char* value;
    bool recorded;
  } cases[] = {
      {-5, {}, 0, R"({"double":null,"integer":-5,"special":null,"type":"integer"})", true},
      {{}, 2.5, 0, R"({"double":2.5,"integer":null,"special":null,"type":"double"})", true},
      {{},
       HUGE_VAL,
       0,
       R"({"double":null,"integer":null,"special":"+Infinity","type":"double"})",
       true},
      {{},
       -HUGE_VAL,
       0,
       R"({"double":null,"integer":null,"special":"-Infinity","type":"double"})",
       true},
      {{},
       std::nan(""),
       0,
       R"({"double":null,"integer":null,"special":"NaN","type":"double"})",
       true},
      {{}, {}, 1, R"({"double":null,"integer":null,"special":null,"type":"missing"})", false},
      {7, {}, 1, R"({"double":null,"integer":7,"special":null,"type":"integer"})", false},
      {7, {}, 2, R"({"double":null,"integer":7,"special":null,"type":"integer"})", true},
  };
  for (const auto& c : cases) {
    otlp::Metric metric;
    metric.set_name("n");
    otlp::NumberDataPoint* point = metric.mutable_sum()->add_data_points();
    point->set_time_unix_nano(kTime);
    point->set_flags(c.flags);
    if (c.as_int)
      point->set_as_int(*c.as_int);
    if (c.as_double)
      point->set_as_double(*c.as_double);
    // The value object is checked twice: straight from number_point_value, and then as it stands
    // inside a whole record, where it must be the same text.
    EXPECT_EQ(*tarn::number_point_value(*point), c.value);
    const tarn::MetricPoint record = only_point(batch_of(metric));
    EXPECT_EQ(member(record.json, "value", "resource"), c.value);
    EXPECT_EQ(member(record.json, "recorded", "exemplars"), c.recorded ? "true" : "false");
    EXPECT_EQ(member(record.json, "flags", "recorded"), std::to_string(c.flags));
  }
  // Flags are 0 here, so the missing value is an error. The table row with flag 1 and no value is
  // accepted and gets the type "missing".
  otlp::NumberDataPoint no_value;
  EXPECT_EQ(tarn::number_point_value(no_value).error().text(), "metric observation has no value");
}

// Valid points have one more count than bounds, or neither. So 3 bounds need 4 counts, and no
// bounds allow 1 count or 0, but one bound without counts is refused.
TEST(MetricPointValues, HistogramBoundsAndCounts) {
  const struct {
    int bounds;
    int counts;
    bool valid;
  } cases[] = {{3, 4, true},  {0, 1, true},  {0, 0, true},
               {3, 3, false}, {1, 0, false}, {0, 2, false}};
  for (const auto& c : cases) {
    otlp::HistogramDataPoint point;
    for (int i = 0; i < c.bounds; ++i)
      point.add_explicit_bounds(i);
    for (int i = 0; i < c.counts; ++i)
      point.add_bucket_counts(i);
    tarn::Result<std::string> value = tarn::histogram_point_value(point);
    EXPECT_EQ(value.has_value(), c.valid) << c.bounds << "/" << c.counts;
    if (!value)
      EXPECT_EQ(value.error().text(), "histogram bounds/counts mismatch");
  }
  // An untouched point is valid. Its count is written as 0, whereas sum, min and max, which record
  // whether they were set, are written as null.
  otlp::HistogramDataPoint bare;
  EXPECT_EQ(*tarn::histogram_point_value(bare),
            R"({"bucket_counts":[],"count":0,"explicit_bounds":[],"max":null,"min":null,)"
            R"("sum":null,"type":"histogram"})");
}

TEST(MetricPointValues, ExponentialHistogram) {
  otlp::ExponentialHistogramDataPoint point;
  point.set_count(10);
  point.set_scale(-2);
  point.set_zero_count(1);
  point.set_zero_threshold(0);
  point.set_max(std::nan(""));
  point.mutable_positive()->set_offset(-3);
  point.mutable_positive()->add_bucket_counts(4);
  point.mutable_positive()->add_bucket_counts(5);
  // Only the positive buckets have been touched so far, so "negative" is null. The result is a
  // plain string, not a Result: this conversion reports no failure of its own.
  EXPECT_EQ(tarn::exponential_histogram_point_value(point),
            R"({"count":10,"max":"NaN","min":null,"negative":null,)"
            R"("positive":{"bucket_counts":[4,5],"offset":-3},"scale":-2,"sum":null,)"
            R"("type":"exponential_histogram","zero_count":1,"zero_threshold":0.0})");
  // Merely asking for the mutable message makes it present, so "negative" changes from null to an
  // object with offset 0 and no counts.
  point.mutable_negative();
  point.set_sum(1e-9);
  EXPECT_EQ(member(tarn::exponential_histogram_point_value(point), "negative", "positive"),
            R"({"bucket_counts":[],"offset":0})");
  EXPECT_EQ(member(tarn::exponential_histogram_point_value(point), "sum", "type"), "1e-9");
}

// An exemplar is treated more leniently than a data point: without a value it gets "value":null,
// and without a time it gets "0", where a data point would fail on either. A NaN in an exemplar
// stands as a string under "double", with no "special" member.
TEST(MetricPointValues, Exemplars) {
  otlp::Metric metric = gauge_metric();
  otlp::NumberDataPoint* point = metric.mutable_gauge()->mutable_data_points(0);
  point->add_exemplars();  // no value, time 0, empty ids
  point->add_exemplars()->set_as_double(std::nan(""));
  const tarn::MetricPoint record = only_point(batch_of(metric));
  EXPECT_EQ(record.json.substr(record.json.find(R"("exemplars":)")),
            R"("exemplars":[{"filtered_attributes":{},"span_id":"","timestamp_ns":"0",)"
            R"("trace_id":"","value":null},{"filtered_attributes":{},"span_id":"",)"
            R"("timestamp_ns":"0","trace_id":"","value":{"double":"NaN","type":"double"}}]})");
}

// Temporality and the monotonic flag are written for each kind of metric: a sum supplies both, and
// the exponential histogram, which leaves its temporality unset, gets "unspecified" and false.
TEST(MetricPointValues, DescriptionCarriesKindTemporalityAndMonotonicFlag) {
  otlp::Metric metric;
  metric.set_name("bytes");
  otlp::Sum* sum = metric.mutable_sum();
  sum->set_aggregation_temporality(otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum->set_is_monotonic(true);
  sum->add_data_points()->set_time_unix_nano(kTime);
  sum->mutable_data_points(0)->set_as_int(1);
  EXPECT_EQ(member(only_point(batch_of(metric)).json, "metric", "value"),
            R"({"description":"","kind":"sum","metadata":{},"monotonic":true,"name":"bytes",)"
            R"("temporality":"cumulative","unit":""})");

  otlp::Metric exponential;
  exponential.set_name("e");
  exponential.mutable_exponential_histogram()->add_data_points()->set_time_unix_nano(kTime);
  EXPECT_EQ(member(only_point(batch_of(exponential)).json, "metric", "value"),
            R"({"description":"","kind":"exponential_histogram","metadata":{},"monotonic":false,)"
            R"("name":"e","temporality":"unspecified","unit":""})");
}

TEST(SeriesIdentity, SameSeriesWhateverValueTimeOrAttributeOrder) {
  otlp::Metric metric = gauge_metric();
  auto* points = metric.mutable_gauge()->mutable_data_points();
  add_int(*points->Mutable(0)->mutable_attributes(), "a", 1);
  // A copy by value, changed before it is appended, so point 0 stays as it was. It differs in
  // time, value, exemplars, flags and attribute order, and none of these may change the series.
  otlp::NumberDataPoint later = points->Get(0);
  later.set_time_unix_nano(kTime + 1000);
  later.set_as_int(99);
  later.add_exemplars()->set_as_int(1);
  later.set_flags(1);
  later.mutable_attributes()->SwapElements(0, 1);
  *points->Add() = later;
  otlp::NumberDataPoint other = points->Get(0);
  // Attribute 1 is "a", added after "cpu". Only its value changes, from 1 to 2, and that alone
  // must give a different series.
  other.mutable_attributes(1)->mutable_value()->set_int_value(2);
  *points->Add() = other;

  tarn::MetricBatch batch = batch_of(metric);
  const std::vector<tarn::MetricPoint> records = *normalize(batch);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].series_id, records[1].series_id);
  EXPECT_NE(records[0].record_id, records[1].record_id);
  EXPECT_NE(records[0].series_id, records[2].series_id);

  // Description and metadata are not part of the series; unit, resource and collector are.
  tarn::MetricBatch described = batch;
  // The second call to m() copies the metric that already has the new description, so both changes
  // are in place when the batch is normalized. The original batch still points to its own metric.
  m(described).set_description("other");
  add_int(*m(described).mutable_metadata(), "m", 1);
  EXPECT_EQ((*normalize(described))[0].series_id, records[0].series_id);
  tarn::MetricBatch unit = batch;
  m(unit).set_unit("s");
  EXPECT_NE((*normalize(unit))[0].series_id, records[0].series_id);
  tarn::MetricBatch collector = batch;
  collector.collector_id = "node-2";
  EXPECT_NE((*normalize(collector))[0].series_id, records[0].series_id);
  tarn::MetricBatch scope = batch;
  // Only the schema URL differs while the scope message is shared, so the URL has to be part of
  // the series as well.
  scope.scope_schema_url = "x";
  EXPECT_NE((*normalize(scope))[0].series_id, records[0].series_id);
}

TEST(RecordIdentity, StableForIdenticalPointsAndChangedByAnyMember) {
  const tarn::MetricBatch batch = batch_of(gauge_metric());
  const tarn::MetricPoint first = only_point(batch);
  const tarn::MetricPoint again = only_point(batch);
  EXPECT_EQ(first.record_id, again.record_id);
  EXPECT_EQ(*tarn::metric_object_key(first), *tarn::metric_object_key(again));
  tarn::MetricBatch flagged = batch;
  // Flag 2 leaves recorded true, so of the record's content only the flags number changes, and
  // that is enough for a new identity.
  m(flagged).mutable_gauge()->mutable_data_points(0)->set_flags(2);
  EXPECT_NE(only_point(flagged).record_id, first.record_id);
  // The description is left out of the series but is part of the record, so this change gives a
  // new record_id, although SameSeriesWhateverValueTimeOrAttributeOrder shows the series
  // unaffected by it.
  tarn::MetricBatch described = batch;
  m(described).set_description("x");
  EXPECT_NE(only_point(described).record_id, first.record_id);
}

// Where a row holds two faults, the expected message shows which one is tested first. The order
// covered is collector identity, presence of data, temporality, resource, then the value, the time
// and the attributes of a point.
TEST(MetricPointFailures, MessagesInTheOrderTheyAreTested) {
  // Starts each row from a new, valid gauge batch, so rows cannot affect one another. The batches
  // are run while the table is being built, so a mismatch inside failure_of is reported before the
  // loop below starts.
  auto with = [](auto change) {
    tarn::MetricBatch batch = batch_of(gauge_metric());
    change(batch);
    return failure_of(batch);
  };
  // The two entries are equal in value as well as key, so a repeated key is refused even when
  // there is no conflict between the values.
  auto duplicate = [](tarn::KeyValueList& list) {
    add_int(list, "d", 1);
    add_int(list, "d", 1);
  };
  // Returns a change to be run later, so the number is captured by value. mutable_sum replaces the
  // gauge, since a metric holds one kind of data. Values such as 3 and -1 can be stored because
  // proto3 enums are open, and the conversion has to reject them itself.
  auto sum_with_temporality = [](int temporality) {
    return [temporality](tarn::MetricBatch& b) {
      otlp::Sum* sum = m(b).mutable_sum();
      sum->set_aggregation_temporality(static_cast<otlp::AggregationTemporality>(temporality));
      sum->add_data_points();  // no time, no value: not looked at
    };
  };
  const struct {
    std::string failure;
    std::string expected;
  } cases[] = {
      {with([](auto&) {}), "<success>"},
      // The collector identity comes before everything else.
      {with([](auto& b) {
         // Clearing the gauge adds a second fault, which would give "metric has no data" if the
         // identity were not tested first.
         b.collector_id = "bad id";
         m(b).clear_gauge();
       }),
       "invalid collector identity"},
      {with([](auto& b) { m(b).clear_gauge(); }), "metric has no data"},
      {with(sum_with_temporality(3)), "invalid aggregation temporality"},
      {with(sum_with_temporality(-1)), "invalid aggregation temporality"},
      {with(sum_with_temporality(1 << 30)), "invalid aggregation temporality"},
      {with([](auto& b) {
         m(b).mutable_histogram()->set_aggregation_temporality(
             static_cast<otlp::AggregationTemporality>(4));
       }),
       "invalid aggregation temporality"},
      {with([](auto& b) {
         m(b).mutable_exponential_histogram()->set_aggregation_temporality(
             static_cast<otlp::AggregationTemporality>(-2));
       }),
       "invalid aggregation temporality"},
      // Temporality is tested before the resource is converted.
      {with([&](auto& b) {
         auto resource = std::make_shared<Resource>();
         duplicate(*resource->mutable_attributes());
         b.resource = resource;
         sum_with_temporality(5)(b);
       }),
       "invalid aggregation temporality"},
      {with([&](auto& b) {
         auto resource = std::make_shared<Resource>();
         duplicate(*resource->mutable_attributes());
         b.resource = resource;
       }),
       "duplicate OTLP attribute key"},
      {with([&](auto& b) {
         auto scope = std::make_shared<common::InstrumentationScope>();
         duplicate(*scope->mutable_attributes());
         b.scope = scope;
       }),
       "duplicate OTLP attribute key"},
      {with([&](auto& b) { duplicate(*m(b).mutable_metadata()); }), "duplicate OTLP attribute key"},
      // The value is settled before the time; the time before the point attributes.
      {with([](auto& b) {
         // The point has neither a value nor a time, and the message about the value must win.
         auto* p = m(b).mutable_gauge()->mutable_data_points(0);
         p->clear_as_double();
         p->set_time_unix_nano(0);
       }),
       "metric observation has no value"},
      {with([&](auto& b) {
         auto* p = m(b).mutable_gauge()->mutable_data_points(0);
         p->set_time_unix_nano(0);
         duplicate(*p->mutable_attributes());
       }),
       "metric point requires a timestamp"},
      {with([&](auto& b) {
         duplicate(*m(b).mutable_gauge()->mutable_data_points(0)->mutable_attributes());
       }),
       "duplicate OTLP attribute key"},
      {with([&](auto& b) {
         duplicate(*m(b).mutable_gauge()
                        ->mutable_data_points(0)
                        ->add_exemplars()
                        ->mutable_filtered_attributes());
       }),
       "duplicate OTLP attribute key"},
      {with([](auto& b) {
         // One bound and one count do not match, and the point has no time either. The mismatch is
         // reported, so the order of value before time holds for histograms too.
         m(b).mutable_histogram()->add_data_points()->add_bucket_counts(1);
         m(b).mutable_histogram()->mutable_data_points(0)->add_explicit_bounds(1);
       }),
       "histogram bounds/counts mismatch"},
      {with([](auto& b) { m(b).mutable_exponential_histogram()->add_data_points(); }),
       "metric point requires a timestamp"},
      {with([](auto& b) { m(b).mutable_summary()->add_data_points(); }),
       "metric point requires a timestamp"},
      // A gauge never reads a temporality; a gauge with no points yields nothing.
      {with([](auto& b) { m(b).mutable_gauge()->clear_data_points(); }), "<success>"},
  };
  // The case number is printed because several rows expect the same message and could not be told
  // apart by it.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].failure, cases[i].expected) << "case " << i;
}

// Two good batches come before the bad one, so records could already have been made when the fault
// is found; the result must still be only the error.
TEST(MetricPointFailures, AllOrNothing) {
  tarn::MetricBatch good = batch_of(gauge_metric());
  // Copying a batch shares its metric. The change on the next line goes through m(), so the good
  // batch does not receive the point without a time.
  tarn::MetricBatch bad = good;
  otlp::NumberDataPoint* second = m(bad).mutable_gauge()->add_data_points();
  second->set_as_int(1);  // no time
  tarn::Result<std::vector<tarn::MetricPoint>> points =
      tarn::normalize_metric_batches({good, good, bad});
  ASSERT_FALSE(points);
  EXPECT_EQ(points.error().text(), "metric point requires a timestamp");
  EXPECT_EQ(outcome_of(tarn::check_metric_batches({good, good, bad})),
            "metric point requires a timestamp");
  EXPECT_EQ(outcome_of(tarn::check_metric_batches({good, good})), "<success>");
  // No batches is a success with no records, not an error.
  EXPECT_EQ(tarn::normalize_metric_batches({})->size(), 0u);
  // The same batch given twice yields two records; equal records are not merged.
  EXPECT_EQ(tarn::normalize_metric_batches({good, good})->size(), 2u);
}

// Grows a string attribute until the record is exactly `length` bytes long.
tarn::MetricBatch batch_of_length(std::size_t length) {
  tarn::MetricBatch batch = batch_of(gauge_metric());
  auto* attribute = m(batch).mutable_gauge()->mutable_data_points(0)->mutable_attributes(0);
  // The base length already includes the one-character value "0". Replacing it with length - base
  // + 1 characters gives base - 1 + (length - base + 1) = length. This needs a filler that JSON
  // does not escape, identities whose length does not depend on the content, and a target no
  // shorter than the base.
  const std::size_t base = only_point(batch).json.size();
  attribute->mutable_value()->set_string_value(std::string(length - base + 1, 'x'));
  return batch;
}

TEST(MetricPointSize, BoundIsInclusive) {
  const tarn::MetricPoint at_limit = only_point(batch_of_length(262144));
  EXPECT_EQ(at_limit.json.size(), 262144u);
  EXPECT_TRUE(tarn::encode_metric_point(at_limit));

  // The same limit is tested through normalizing, checking and the compact form, since failure_of
  // runs all three: 262144 bytes pass and one more fails.
  EXPECT_EQ(failure_of(batch_of_length(262144)), "<success>");
  EXPECT_EQ(failure_of(batch_of_length(262145)), "metric point exceeds stored object byte limit");

  // Makes the text one byte too long after the conversion. encode_metric_point must measure the
  // text it is given and not rely on the limit applied when the point was made.
  tarn::MetricPoint oversized = at_limit;
  oversized.json.push_back(' ');
  EXPECT_EQ(tarn::encode_metric_point(oversized).error().text(),
            "metric point exceeds stored object byte limit");
}

// A batch held in its encoding converts to the very records of the decoded batch, and measures
// the same.
TEST(CompactBatches, ConvertToTheSameRecords) {
  otlp::Metric histogram;
  histogram.set_name("latency");
  otlp::HistogramDataPoint* point = histogram.mutable_histogram()->add_data_points();
  point->set_time_unix_nano(kTime);
  point->add_bucket_counts(1);
  point->add_bucket_counts(2);
  // Negative zero, like the NaN sum below, is a value that a careless round trip could change;
  // both must give the same text from the encoded form as from the decoded one.
  point->add_explicit_bounds(-0.0);
  point->set_sum(std::nan(""));
  add_int(*point->add_exemplars()->mutable_filtered_attributes(), "e", 1);
  otlp::Metric gauge = gauge_metric();
  gauge.mutable_gauge()->mutable_data_points(0)->set_start_time_unix_nano(kTime - 1);
  // The list has the same gauge batch at both ends and a batch without a resource between them, so
  // contexts change and then return along the way.
  const std::vector<tarn::MetricBatch> batches = {batch_of(gauge), batch_of(histogram, false),
                                                  batch_of(gauge)};
  std::vector<tarn::MetricBatch> compact = batches;
  tarn::compact_metric_batches(compact);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Compacting drops the decoded metric, so code that reads batch.metric must expect null
    // afterwards. point_count and encode_metric_batch must give the same answers in both forms.
    EXPECT_EQ(compact[i].metric, nullptr);
    EXPECT_EQ(tarn::point_count(compact[i]), tarn::point_count(batches[i]));
    EXPECT_EQ(tarn::encode_metric_batch(compact[i]), tarn::encode_metric_batch(batches[i]));
  }
  auto decoded = tarn::normalize_metric_batches(batches);
  auto encoded = tarn::normalize_metric_batches(compact);
  ASSERT_TRUE(decoded && encoded);
  ASSERT_EQ(encoded->size(), 3u);
  // Comparing the whole text covers the identities too, because both are written into the record.
  for (std::size_t i = 0; i < decoded->size(); ++i)
    EXPECT_EQ((*encoded)[i].json, (*decoded)[i].json);
}

TEST(MetricObjectKey, DatePathAndCollectorCheck) {
  // The key depends on collector, record identity and millisecond time only, so the rest of the
  // point can stay empty.
  tarn::MetricPoint point;
  point.collector_id = "node-1";
  point.record_id = "R";
  // Midnight UTC, the first millisecond of that day, shortly after a leap day. Month and day are
  // padded to two digits in the path.
  point.timestamp_ms = 1709769600000ULL;  // 2024-03-07
  EXPECT_EQ(*tarn::metric_object_key(point), "metrics/v3/2024/03/07/node-1/R.json");
  // The identity becomes a folder name in the key, so it is tested here again, even for a point
  // that was not made by normalizing a batch.
  point.collector_id = "../x";
  EXPECT_EQ(tarn::metric_object_key(point).error().text(), "invalid collector identity");
}

}  // namespace

namespace {

// The first two batches share one resource message and differ only in its schema URL, the next two
// share a resource and differ in scope, and the last repeats the first. If converted text were
// reused by looking at the resource pointer alone, the second batch would get the first one's URL.
TEST(MetricContexts, EachBatchKeepsItsOwnResourceAndScope) {
  tarn::MetricBatch first = batch_of(gauge_metric());
  tarn::MetricBatch same_resource_other_url = first;
  same_resource_other_url.resource_schema_url = "https://other";
  tarn::MetricBatch other_resource = first;
  auto resource = std::make_shared<Resource>();
  add_text(*resource->mutable_attributes(), "service.name", "billing");
  other_resource.resource = resource;
  tarn::MetricBatch other_scope = other_resource;
  // A missing scope is allowed; the expected text below comes from normalize_scope, called with a
  // null pointer.
  other_scope.scope = nullptr;
  const std::vector<tarn::MetricBatch> batches = {first, same_resource_other_url, other_resource,
                                                  other_scope, first};
  auto points = tarn::normalize_metric_batches(batches);
  ASSERT_TRUE(points);
  // Each batch holds one point, so the counts must agree, and record i belongs to batch i in the
  // loop below.
  ASSERT_EQ(points->size(), batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const tarn::MetricBatch& batch = batches[i];
    // The expected text is converted afresh from this batch alone, so anything carried over from a
    // neighbouring batch shows up as a difference.
    EXPECT_EQ(member((*points)[i].json, "resource", "scope"),
              *tarn::normalize_resource(batch.resource.get(), batch.resource_schema_url));
    EXPECT_EQ(member((*points)[i].json, "scope", "attributes"),
              *tarn::normalize_scope(batch.scope.get(), batch.scope_schema_url));
  }
}

}  // namespace
