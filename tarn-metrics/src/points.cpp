// Metric-point records: value objects, series identity, record text, record_id and object key.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "tarn/metrics.hpp"

namespace tarn {

namespace {

namespace common = opentelemetry::proto::common::v1;

// A number point needs this bit to be stored without a value, and the record's `recorded` member
// is the inverse of it.
constexpr std::uint32_t kNoRecordedValue = 1;  // flags bit 0

// The words that describe a metric in its context. The pointers refer to string literals, so
// copies need no ownership. Gauges and summaries keep the default temporality and monotonic flag,
// as their messages have neither.
struct MetricShape {
  const char* kind = "";
  const char* temporality = "unspecified";
  bool monotonic = false;
};

Result<const char*> temporality_word(otlp_metrics::AggregationTemporality temporality) {
  // Switches on the number because proto3 enums are open: a decoded message may hold a value
  // without a name, such as 7, which ends in the failure.
  switch (static_cast<int>(temporality)) {
    case 0:
      return "unspecified";
    case 1:
      return "delta";
    case 2:
      return "cumulative";
    default:
      return fail("invalid aggregation temporality");
  }
}

Result<MetricShape> metric_shape(const otlp_metrics::Metric& metric) {
  MetricShape shape;
  // Starts as a success, so the one check after the switch also passes for kinds without a
  // temporality.
  Result<const char*> temporality = "unspecified";
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
      shape.kind = "gauge";
      break;
    case otlp_metrics::Metric::kSum:
      shape.kind = "sum";
      temporality = temporality_word(metric.sum().aggregation_temporality());
      shape.monotonic = metric.sum().is_monotonic();
      break;
    case otlp_metrics::Metric::kHistogram:
      shape.kind = "histogram";
      temporality = temporality_word(metric.histogram().aggregation_temporality());
      break;
    case otlp_metrics::Metric::kExponentialHistogram:
      shape.kind = "exponential_histogram";
      temporality = temporality_word(metric.exponential_histogram().aggregation_temporality());
      break;
    case otlp_metrics::Metric::kSummary:
      shape.kind = "summary";
      break;
    default:
      return fail("metric has no data");
  }
  if (!temporality)
    return unexpected(temporality.error());
  shape.temporality = *temporality;
  return shape;
}

// Keeps an absent optional apart from a zero one: absent gives null, a present 0 gives 0.0.
void append_optional_double(std::string& out, bool present, double value) {
  if (present)
    append_normalized_double(out, value);
  else
    out += "null";
}

template <class Numbers>
void append_uint_list(std::string& out, const Numbers& numbers) {
  out.push_back('[');
  bool first = true;
  for (std::uint64_t n : numbers) {
    if (!first)
      out.push_back(',');
    first = false;
    json::append_uint(out, n);
  }
  out.push_back(']');
}

// An absent bucket set is null, while a present but empty one is {"bucket_counts":[],"offset":0},
// so the two lead to different record texts.
void append_buckets(std::string& out, bool present,
                    const otlp_metrics::ExponentialHistogramDataPoint::Buckets& buckets) {
  if (!present) {
    out += "null";
    return;
  }
  out += R"({"bucket_counts":)";
  append_uint_list(out, buckets.bucket_counts());
  out += R"(,"offset":)";
  json::append_int(out, buckets.offset());
  out.push_back('}');
}

// Returns false as soon as an exemplar's attributes cannot be written, leaving `out` unfinished;
// write_point_record turns that into the failure text. The members are written in key order, and
// an empty list gives [].
bool append_exemplars(std::string& out,
                      const google::protobuf::RepeatedPtrField<otlp_metrics::Exemplar>& exemplars) {
  out.push_back('[');
  bool first = true;
  for (const otlp_metrics::Exemplar& exemplar : exemplars) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"filtered_attributes":)";
    if (!append_attributes(out, exemplar.filtered_attributes()))
      return false;
    out += R"(,"span_id":")";
    append_hex(out, exemplar.span_id());
    out += R"(","timestamp_ns":)";
    json::append_decimal_text(out, exemplar.time_unix_nano());
    out += R"(,"trace_id":")";
    append_hex(out, exemplar.trace_id());
    out += R"(","value":)";
    // The type member keeps an integer 1 apart from a double 1.0. An exemplar without a value is
    // stored as null, whereas a number point without one may fail.
    switch (exemplar.value_case()) {
      case otlp_metrics::Exemplar::kAsDouble:
        out += R"({"double":)";
        append_normalized_double(out, exemplar.as_double());
        out += R"(,"type":"double"})";
        break;
      case otlp_metrics::Exemplar::kAsInt:
        out += R"({"integer":)";
        json::append_int(out, exemplar.as_int());
        out += R"(,"type":"integer"})";
        break;
      default:
        out += "null";
    }
    out.push_back('}');
  }
  out.push_back(']');
  return true;
}

// Summary points have no exemplars, so for_each_point passes this list to call on_point with the
// same arguments for each kind. It is static because callers receive a reference.
const google::protobuf::RepeatedPtrField<otlp_metrics::Exemplar>& no_exemplars() {
  static const google::protobuf::RepeatedPtrField<otlp_metrics::Exemplar> empty;
  return empty;
}

// Each successful outcome writes the same four members, with null where one does not apply: the
// integer 5 gives {"double":null,"integer":5,"special":null,"type":"integer"}. The value case is
// examined before the flags, so a point that holds a value keeps it even when flagged as
// unrecorded.
Result<void> append_number_point_value(std::string& out,
                                       const otlp_metrics::NumberDataPoint& point) {
  switch (point.value_case()) {
    case otlp_metrics::NumberDataPoint::kAsInt:
      out += R"({"double":null,"integer":)";
      json::append_int(out, point.as_int());
      out += R"(,"special":null,"type":"integer"})";
      return ok();
    case otlp_metrics::NumberDataPoint::kAsDouble: {
      const double x = point.as_double();
      out += R"({"double":)";
      // JSON has no number for NaN or the infinities and append_double takes finite values only,
      // so NaN is stored as the string "NaN" in `special` while `double` is null.
      if (std::isfinite(x)) {
        json::append_double(out, x);
        out += R"(,"integer":null,"special":null,"type":"double"})";
      } else {
        out += R"(null,"integer":null,"special":)";
        append_normalized_double(out, x);
        out += R"(,"type":"double"})";
      }
      return ok();
    }
    default:
      if ((point.flags() & kNoRecordedValue) == 0)
        return fail("metric observation has no value");
      out += R"({"double":null,"integer":null,"special":null,"type":"missing"})";
      return ok();
  }
}

Result<void> append_histogram_point_value(std::string& out,
                                          const otlp_metrics::HistogramDataPoint& point) {
  const int counts = point.bucket_counts_size();
  const int bounds = point.explicit_bounds_size();
  // N bounds separate N + 1 buckets: 3 bounds need 4 counts, and 1 count without bounds passes.
  // Both lists may also be empty, for a histogram without buckets. The check comes before any
  // output, so a failure leaves `out` unchanged.
  if (!(counts == bounds + 1 || (counts == 0 && bounds == 0)))
    return fail("histogram bounds/counts mismatch");
  out += R"({"bucket_counts":)";
  append_uint_list(out, point.bucket_counts());
  out += R"(,"count":)";
  json::append_uint(out, point.count());
  out += R"(,"explicit_bounds":[)";
  bool first = true;
  for (double bound : point.explicit_bounds()) {
    if (!first)
      out.push_back(',');
    first = false;
    append_normalized_double(out, bound);
  }
  out += R"(],"max":)";
  append_optional_double(out, point.has_max(), point.max());
  out += R"(,"min":)";
  append_optional_double(out, point.has_min(), point.min());
  out += R"(,"sum":)";
  append_optional_double(out, point.has_sum(), point.sum());
  out += R"(,"type":"histogram"})";
  return ok();
}

// Has no failure, unlike the number and histogram forms. Presence decides between null and a value
// for max, min, sum and both bucket sets; scale, zero_count and zero_threshold are written without
// such a test.
void append_exponential_histogram_point_value(
    std::string& out, const otlp_metrics::ExponentialHistogramDataPoint& point) {
  out += R"({"count":)";
  json::append_uint(out, point.count());
  out += R"(,"max":)";
  append_optional_double(out, point.has_max(), point.max());
  out += R"(,"min":)";
  append_optional_double(out, point.has_min(), point.min());
  out += R"(,"negative":)";
  append_buckets(out, point.has_negative(), point.negative());
  out += R"(,"positive":)";
  append_buckets(out, point.has_positive(), point.positive());
  out += R"(,"scale":)";
  json::append_int(out, point.scale());
  out += R"(,"sum":)";
  append_optional_double(out, point.has_sum(), point.sum());
  out += R"(,"type":"exponential_histogram","zero_count":)";
  json::append_uint(out, point.zero_count());
  out += R"(,"zero_threshold":)";
  append_normalized_double(out, point.zero_threshold());
  out.push_back('}');
}

void append_summary_point_value(std::string& out, const otlp_metrics::SummaryDataPoint& point) {
  out += R"({"count":)";
  json::append_uint(out, point.count());
  out += R"(,"quantile_values":[)";
  bool first = true;
  for (const auto& quantile : point.quantile_values()) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"quantile":)";
    append_normalized_double(out, quantile.quantile());
    out += R"(,"value":)";
    append_normalized_double(out, quantile.value());
    out.push_back('}');
  }
  out += R"(],"sum":)";
  // Written without a presence test, unlike a histogram's sum, so an unset sum appears as 0.0.
  append_normalized_double(out, point.sum());
  out += R"(,"type":"summary"})";
}

// Where build_metric_point fills in the identifiers of a record text.
struct RecordLayout {
  // Offsets rather than views, because the text may be reallocated or moved while the record is
  // finished. They stay right because each placeholder is replaced by exactly 64 bytes.
  std::size_t series_id_at = 0;
  std::size_t attributes_at = 0;
  std::size_t attributes_length = 0;
};

// The record's first members up to the record_id's text, which starts at kRecordIdAt.
constexpr std::string_view kRecordHead = record_head(Signal::metrics);
constexpr std::string_view kRecordIdMember = R"(,"record_id":")";
// The offset of the first placeholder byte, a constant because nothing of variable length precedes
// it. write_point_record must therefore begin with exactly these two pieces.
constexpr std::size_t kRecordIdAt = kRecordHead.size() + kRecordIdMember.size();

// Writes the text of one point record into `record` (cleared first) with 64 placeholder bytes
// for each identifier, using `exemplar_json` as scratch. Failures in build_metric_point's order.
Result<RecordLayout> write_point_record(
    const MetricContextObjects& context, std::uint64_t time_unix_nano,
    std::uint64_t start_time_unix_nano, const KeyValueList& attributes, std::uint32_t flags,
    std::string_view value_json,
    const google::protobuf::RepeatedPtrField<otlp_metrics::Exemplar>& exemplars,
    std::string& record, std::string& exemplar_json) {
  // Zero counts as no timestamp. The test comes first, so this failure wins over those for
  // attributes and size.
  if (time_unix_nano == 0)
    return fail("metric point requires a timestamp");

  // Point and exemplar attributes fail with the same text, so converting the exemplars first
  // changes no outcome.
  exemplar_json.clear();
  if (!append_exemplars(exemplar_json, exemplars))
    return fail("duplicate OTLP attribute key");

  RecordLayout layout;
  record.clear();
  // An estimate that saves repeated growth; a longer record still works and merely costs a
  // reallocation.
  record.reserve(512 + context.metric_json.size() + value_json.size() +
                 context.resource_json.size() + context.scope_json.size() +
                 64 * static_cast<std::size_t>(attributes.size()) + exemplar_json.size());
  // The series identity {"attributes":<attribute object><series_rest> is hashed from its parts.
  record += kRecordHead;
  record += kRecordIdMember;
  record.append(64, '0');  // the record_id
  record += R"(","collector_id":)";
  json::append_string(record, context.collector_id);
  record += R"(,"series_id":")";
  layout.series_id_at = record.size();
  record.append(64, '0');  // the series_id
  record += R"(","timestamp_ms":)";
  // The millisecond member is a truncated number, the nanosecond member exact quoted text. An
  // instant of 1700000000123456789 gives 1700000000123 and "1700000000123456789".
  json::append_uint(record, time_unix_nano / 1000000);
  record += R"(,"timestamp_ns":)";
  json::append_decimal_text(record, time_unix_nano);
  record += R"(,"start_timestamp_ns":)";
  // A start time of zero is stored as null, whereas a point time of zero fails above.
  if (start_time_unix_nano == 0)
    record += "null";
  else
    json::append_decimal_text(record, start_time_unix_nano);
  record += R"(,"metric":)";
  record += context.metric_json;
  record += R"(,"value":)";
  record += value_json;
  record += R"(,"resource":)";
  record += context.resource_json;
  record += R"(,"scope":)";
  record += context.scope_json;
  record += R"(,"attributes":)";
  // Marks the attribute object inside the record, so build_metric_point can hash these very bytes
  // for the series instead of rendering the attributes a second time.
  layout.attributes_at = record.size();
  if (Result<void> written = append_attributes(record, attributes); !written)
    return unexpected(std::move(written).error());
  layout.attributes_length = record.size() - layout.attributes_at;
  record += R"(,"flags":)";
  json::append_uint(record, flags);
  record += R"(,"recorded":)";
  json::append_bool(record, (flags & kNoRecordedValue) == 0);
  record += R"(,"exemplars":)";
  record += exemplar_json;
  record.push_back('}');

  // The placeholders already have the length of the final identifiers, so this is the size of the
  // finished record. A text of exactly kMaxRecordBytes passes.
  if (record.size() > kMaxRecordBytes)
    return fail("metric point exceeds stored object byte limit");
  return layout;
}

// The run of a batch's data points: its metric, the first point and how many.
struct PointRun {
  const otlp_metrics::Metric* metric = nullptr;
  std::size_t first = 0;
  std::size_t size = kWholeRun;
};

// The points [first, first + size) of `points` (all from `first` for kWholeRun).
template <class Points>
auto run_of(const Points& points, const PointRun& run) {
  const std::size_t all = static_cast<std::size_t>(points.size());
  // Clamps both ends to the list: with 10 points, first 8 and size 5 give points 8 and 9, and
  // first 12 gives none. kWholeRun is tested before the addition, so that marker is not added to
  // `first`. The span holds pointers to the points, as the repeated field stores them.
  const std::size_t first = std::min(run.first, all);
  const std::size_t end = run.size == kWholeRun ? all : std::min(all, first + run.size);
  return std::span(points.data() + first, points.data() + end);
}

// Hands every point of a run, in order, to `on_point(point, value_json, exemplars)` (which
// returns Result<void>) after converting its value object into `value` (reused); the first
// failure ends the walk.
template <class OnPoint>
Result<void> for_each_point(const PointRun& run, std::string& value, OnPoint&& on_point) {
  // The text in `value` is overwritten for the next point, so on_point must copy whatever it keeps
  // of value_json.
  const otlp_metrics::Metric& metric = *run.metric;
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
    case otlp_metrics::Metric::kSum: {
      const auto& data_points = metric.data_case() == otlp_metrics::Metric::kGauge
                                    ? metric.gauge().data_points()
                                    : metric.sum().data_points();
      for (const otlp_metrics::NumberDataPoint* point : run_of(data_points, run)) {
        value.clear();
        if (Result<void> written = append_number_point_value(value, *point); !written)
          return written;
        if (Result<void> added = on_point(*point, value, point->exemplars()); !added)
          return added;
      }
      return ok();
    }
    case otlp_metrics::Metric::kHistogram:
      for (const otlp_metrics::HistogramDataPoint* point :
           run_of(metric.histogram().data_points(), run)) {
        value.clear();
        if (Result<void> written = append_histogram_point_value(value, *point); !written)
          return written;
        if (Result<void> added = on_point(*point, value, point->exemplars()); !added)
          return added;
      }
      return ok();
    case otlp_metrics::Metric::kExponentialHistogram:
      for (const auto* point : run_of(metric.exponential_histogram().data_points(), run)) {
        value.clear();
        append_exponential_histogram_point_value(value, *point);
        if (Result<void> added = on_point(*point, value, point->exemplars()); !added)
          return added;
      }
      return ok();
    case otlp_metrics::Metric::kSummary:
      for (const otlp_metrics::SummaryDataPoint* point :
           run_of(metric.summary().data_points(), run)) {
        value.clear();
        append_summary_point_value(value, *point);
        if (Result<void> added = on_point(*point, value, no_exemplars()); !added)
          return added;
      }
      return ok();
    default:
      return fail("metric has no data");
  }
}

std::size_t point_count(const otlp_metrics::Metric& metric) {
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
      return metric.gauge().data_points_size();
    case otlp_metrics::Metric::kSum:
      return metric.sum().data_points_size();
    case otlp_metrics::Metric::kHistogram:
      return metric.histogram().data_points_size();
    case otlp_metrics::Metric::kExponentialHistogram:
      return metric.exponential_histogram().data_points_size();
    case otlp_metrics::Metric::kSummary:
      return metric.summary().data_points_size();
    default:
      return 0;
  }
}

// The run of a batch: its metric (or its encoding decoded into `decoded`, which holds just the
// run), or a metric without data.
Result<PointRun> point_run(const MetricBatch& batch, std::optional<otlp_metrics::Metric>& decoded) {
  if (batch.metric)
    return PointRun{batch.metric.get(), batch.run_first, batch.run_size};
  // A batch with neither form gets the shared default metric, which outlives the run. It has no
  // data case, so point_count gives 0 and normalize_metric_context fails with the text for a
  // metric without data.
  if (batch.encoded_metric.empty())
    return PointRun{&otlp_metrics::Metric::default_instance(), 0, kWholeRun};
  // The returned run points into `decoded`, so the caller must keep it alive and unchanged until
  // the run is done with.
  decoded.emplace();
  // The encoding was made from a decoded metric, so it decodes again.
  if (!decoded->ParseFromString(batch.encoded_metric))
    return fail("metric batch cannot be decoded");
  return PointRun{&*decoded, 0, kWholeRun};
}

// The points of a run.
std::size_t point_count(const PointRun& run) {
  const std::size_t all = point_count(*run.metric);
  const std::size_t first = std::min(run.first, all);
  // Matches the number of points run_of yields: 10 points with first 8 and size 5 give min(2, 5) =
  // 2.
  return run.size == kWholeRun ? all - first : std::min(all - first, run.size);
}

// The context of `batch`, whose metric is `metric`; resource and scope objects are taken over
// from `previous` (the context of `previous_batch`) when the batch shares their resource and
// scope, as consecutive batches of one export mostly do.
Result<MetricContextObjects> normalize_metric_context(const MetricBatch& batch,
                                                      const otlp_metrics::Metric& metric,
                                                      const MetricBatch* previous_batch,
                                                      const MetricContextObjects* previous) {
  // The order of the steps decides which failure is reported when several apply: collector
  // identity, data case and temporality, resource, scope, then the metric's metadata.
  if (Result<void> valid = validate_collector_id(batch.collector_id); !valid)
    return unexpected(std::move(valid).error());
  Result<MetricShape> shape = metric_shape(metric);
  if (!shape)
    return unexpected(std::move(shape).error());

  MetricContextObjects context;
  context.collector_id = batch.collector_id;
  // Compares pointers, not contents, which suffices because batches of one resource group share
  // the object; two absent resources match as well. The schema URL must also agree, as it goes
  // into the rendered object. `previous_batch` has to be set whenever `previous` is.
  if (previous != nullptr && previous_batch->resource == batch.resource &&
      previous_batch->resource_schema_url == batch.resource_schema_url) {
    context.resource_json = previous->resource_json;
  } else {
    Result<std::string> resource =
        normalize_resource(batch.resource.get(), batch.resource_schema_url);
    if (!resource)
      return unexpected(std::move(resource).error());
    context.resource_json = std::move(*resource);
  }
  if (previous != nullptr && previous_batch->scope == batch.scope &&
      previous_batch->scope_schema_url == batch.scope_schema_url) {
    context.scope_json = previous->scope_json;
  } else {
    Result<std::string> scope = normalize_scope(batch.scope.get(), batch.scope_schema_url);
    if (!scope)
      return unexpected(std::move(scope).error());
    context.scope_json = std::move(*scope);
  }

  // Description and metadata go into this object but not into series_rest, so changing them alters
  // the record and leaves the series_id alone.
  std::string& description = context.metric_json;
  description = R"({"description":)";
  json::append_string(description, metric.description());
  description += R"(,"kind":")";
  description += shape->kind;
  description += R"(","metadata":)";
  if (Result<void> metadata = append_attributes(description, metric.metadata()); !metadata)
    return unexpected(std::move(metadata).error());
  description += R"(,"monotonic":)";
  json::append_bool(description, shape->monotonic);
  description += R"(,"name":)";
  json::append_string(description, metric.name());
  description += R"(,"temporality":")";
  description += shape->temporality;
  description += R"(","unit":)";
  json::append_string(description, metric.unit());
  description.push_back('}');

  // The tail of the series identity text. It starts with a comma and ends with the closing brace,
  // because build_metric_point puts {"attributes": and the attribute object in front. Rendered
  // once per batch, it serves all its points. A change to a member or to the order here gives
  // existing series new identifiers.
  std::string& rest = context.series_rest;
  rest = R"(,"collector":)";
  json::append_string(rest, batch.collector_id);
  rest += R"(,"kind":")";
  rest += shape->kind;
  rest += R"(","monotonic":)";
  json::append_bool(rest, shape->monotonic);
  rest += R"(,"name":)";
  json::append_string(rest, metric.name());
  rest += R"(,"resource":)";
  rest += context.resource_json;
  rest += R"(,"scope":)";
  rest += context.scope_json;
  rest += R"(,"temporality":")";
  rest += shape->temporality;
  rest += R"(","unit":)";
  json::append_string(rest, metric.unit());
  rest.push_back('}');
  return context;
}

}  // namespace

Result<MetricContextObjects> normalize_metric_context(const MetricBatch& batch) {
  std::optional<otlp_metrics::Metric> decoded;
  Result<PointRun> run = point_run(batch, decoded);
  if (!run)
    return unexpected(std::move(run).error());
  return normalize_metric_context(batch, *run->metric, nullptr, nullptr);
}

std::size_t point_count(const MetricBatch& batch) {
  std::optional<otlp_metrics::Metric> decoded;
  Result<PointRun> run = point_run(batch, decoded);
  // A batch that cannot be decoded counts as 0. An encoded batch is decoded anew on each call, so
  // the count is not cheap for compacted batches.
  return run ? point_count(*run) : 0;
}

// Gives the same text that for_each_point puts into its reused buffer, since both call the same
// function. On failure the partial text is dropped with the local string.
Result<std::string> number_point_value(const otlp_metrics::NumberDataPoint& point) {
  std::string out;
  if (Result<void> written = append_number_point_value(out, point); !written)
    return unexpected(std::move(written).error());
  return out;
}

Result<std::string> histogram_point_value(const otlp_metrics::HistogramDataPoint& point) {
  std::string out;
  if (Result<void> written = append_histogram_point_value(out, point); !written)
    return unexpected(std::move(written).error());
  return out;
}

std::string exponential_histogram_point_value(
    const otlp_metrics::ExponentialHistogramDataPoint& point) {
  std::string out;
  append_exponential_histogram_point_value(out, point);
  return out;
}

std::string summary_point_value(const otlp_metrics::SummaryDataPoint& point) {
  std::string out;
  append_summary_point_value(out, point);
  return out;
}

// Fails exactly where write_point_record does. The order afterwards is fixed: the series hash is
// taken from the attribute text, the series_id goes into the record, and the record hash comes
// last because it covers the series_id.
Result<MetricPoint> build_metric_point(
    const MetricContextObjects& context, std::uint64_t time_unix_nano,
    std::uint64_t start_time_unix_nano, const KeyValueList& attributes, std::uint32_t flags,
    std::string_view value_json,
    const google::protobuf::RepeatedPtrField<otlp_metrics::Exemplar>& exemplars) {
  MetricPoint point;
  std::string exemplar_json;
  Result<RecordLayout> layout =
      write_point_record(context, time_unix_nano, start_time_unix_nano, attributes, flags,
                         value_json, exemplars, point.json, exemplar_json);
  if (!layout)
    return unexpected(std::move(layout).error());
  point.collector_id = context.collector_id;
  point.timestamp_ms = time_unix_nano / 1000000;
  std::string& record = point.json;
  // Hashes the three pieces as if joined into one JSON object. The view refers into `record`, so
  // the text must not change before the hash is done. Points with equal attributes in the same
  // context get the same series_id, whatever their time or value.
  point.series_id = content_hash(
      {R"({"attributes":)",
       std::string_view(record).substr(layout->attributes_at, layout->attributes_length),
       context.series_rest});
  record.replace(layout->series_id_at, 64, point.series_id);
  record = assign_reserved_record_id(std::move(record), kRecordIdAt);
  point.record_id = record.substr(kRecordIdAt, 64);
  return point;
}

namespace {

// Walks the batches as normalize_metric_batches does: each batch's context (resource and scope
// objects taken over from the batch before when shared), then its points in order, each handed
// to `on_point(context, point, value_json, exemplars)`. The first failure ends the walk.
template <class OnPoint>
Result<void> walk_metric_batches(const std::vector<MetricBatch>& batches, OnPoint&& on_point) {
  const MetricBatch* previous_batch = nullptr;
  std::optional<MetricContextObjects> previous;
  std::string value;
  // Lives outside the loop because the run points into it. The next encoded batch replaces the
  // metric, by which time the earlier run is finished.
  std::optional<otlp_metrics::Metric> decoded;
  for (const MetricBatch& batch : batches) {
    Result<PointRun> run = point_run(batch, decoded);
    if (!run)
      return unexpected(std::move(run).error());
    Result<MetricContextObjects> context = normalize_metric_context(
        batch, *run->metric, previous_batch, previous ? &*previous : nullptr);
    if (!context)
      return unexpected(std::move(context).error());
    const MetricContextObjects& objects = *context;
    Result<void> walked = for_each_point(
        *run, value, [&](const auto& point, std::string_view value_json, const auto& exemplars) {
          return on_point(objects, point, value_json, exemplars);
        });
    if (!walked)
      return walked;
    previous_batch = &batch;
    // Moved after the points are done, because `objects` refers to this context during the walk.
    previous = std::move(*context);
  }
  return ok();
}

}  // namespace

namespace {

// normalize_metric_batches with a budget for the record texts; nothing once it is spent.
Result<std::optional<std::vector<MetricPoint>>> normalize_within(
    const std::vector<MetricBatch>& batches, std::size_t max_total_bytes) {
  std::size_t total = 0;
  // Counts for the reservation alone. Encoded batches are left out, as counting them would mean
  // decoding them an extra time; the vector still grows for their points.
  for (const MetricBatch& batch : batches) {
    if (batch.metric)
      total += point_count(PointRun{batch.metric.get(), batch.run_first, batch.run_size});
  }
  std::vector<MetricPoint> points;
  points.reserve(total);
  std::size_t bytes = 0;
  bool over_budget = false;
  Result<void> walked = walk_metric_batches(
      batches,
      [&](const MetricContextObjects& context, const auto& point, std::string_view value_json,
          const auto& exemplars) -> Result<void> {
        Result<MetricPoint> built =
            build_metric_point(context, point.time_unix_nano(), point.start_time_unix_nano(),
                               point.attributes(), point.flags(), value_json, exemplars);
        if (!built)
          return unexpected(std::move(built).error());
        // The current record is added before the test, so meeting the budget exactly is allowed:
        // with 1000 bytes, records of 600 and 400 pass, while 600 and 401 do not.
        bytes += built->json.size();
        if (bytes > max_total_bytes) {
          over_budget = true;
          return fail("over budget");  // ends the walk; never reaches the caller
        }
        points.push_back(std::move(*built));
        return ok();
      });
  // Tested before `walked`, which has failed as well in this case and would hand the internal text
  // to the caller. A real failure met before the budget is spent is still reported. No batches at
  // all give an empty vector, not an empty optional.
  if (over_budget)
    return std::optional<std::vector<MetricPoint>>();
  if (!walked)
    return unexpected(std::move(walked).error());
  return std::optional<std::vector<MetricPoint>>(std::move(points));
}

}  // namespace

Result<std::vector<MetricPoint>> normalize_metric_batches(const std::vector<MetricBatch>& batches) {
  // No size_t can exceed this budget, so on success the optional holds a vector and the double
  // dereference below is valid.
  Result<std::optional<std::vector<MetricPoint>>> points =
      normalize_within(batches, std::numeric_limits<std::size_t>::max());
  if (!points)
    return unexpected(std::move(points).error());
  return std::move(**points);
}

// Being over budget is not a failure: the Result succeeds with an empty optional, so callers must
// test both before using the points.
Result<std::optional<std::vector<MetricPoint>>> normalize_metric_batches_within(
    const std::vector<MetricBatch>& batches, std::size_t max_total_bytes) {
  return normalize_within(batches, max_total_bytes);
}

// Finds the same first failure as normalize_metric_batches, because both use the same walk and
// write_point_record, and the steps after it cannot fail. It computes no hashes and keeps no
// records; the two strings are reused from point to point.
Result<void> check_metric_batches(const std::vector<MetricBatch>& batches) {
  std::string record;
  std::string exemplar_json;
  return walk_metric_batches(
      batches,
      [&](const MetricContextObjects& context, const auto& point, std::string_view value_json,
          const auto& exemplars) -> Result<void> {
        Result<RecordLayout> written = write_point_record(
            context, point.time_unix_nano(), point.start_time_unix_nano(), point.attributes(),
            point.flags(), value_json, exemplars, record, exemplar_json);
        if (!written)
          return unexpected(std::move(written).error());
        return ok();
      });
}

// Copies the text and leaves the point intact. Points from build_metric_point are already within
// the limit; the check matters for points filled in or changed elsewhere.
Result<std::string> encode_metric_point(const MetricPoint& point) {
  if (point.json.size() > kMaxRecordBytes)
    return fail("metric point exceeds stored object byte limit");
  return point.json;
}

// Hands over the point's text without copying it. On failure the text stays in the point.
Result<std::string> encode_metric_point(MetricPoint&& point) {
  if (point.json.size() > kMaxRecordBytes)
    return fail("metric point exceeds stored object byte limit");
  return std::move(point.json);
}

// The collector identity is checked again before it goes into the key, which limits it to letters,
// digits, '_' and '-', so it cannot bring in a '/' of its own.
Result<std::string> metric_object_key(const MetricPoint& point) {
  if (Result<void> valid = validate_collector_id(point.collector_id); !valid)
    return unexpected(std::move(valid).error());
  return record_object_key(record_kind(Signal::metrics).key_prefix, point.timestamp_ms,
                           point.collector_id, {point.record_id});
}

}  // namespace tarn
