// Cutting metric exports into batches bounded by point count and batch text length.
//
// The batch text is only ever measured, so split_metric_batches computes its length from the
// parts (escaped string lengths, double text lengths, Base64 lengths of protobuf sizes) and
// builds nothing but the kept batches. encode_metric_batch builds the same text for real.
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tarn/metrics.hpp"

namespace tarn {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace resource_v1 = opentelemetry::proto::resource::v1;
using google::protobuf::io::CodedOutputStream;

// The literal parts of the batch text, in order; member values go between them.
constexpr std::array<std::string_view, 13> kBatchParts = {R"({"version":1,"metric_name":)",
                                                          R"(,"start_ms":)",
                                                          R"(,"end_ms":)",
                                                          R"(,"kind":)",
                                                          R"(,"collector_id":)",
                                                          R"(,"service_name":)",
                                                          R"(,"host_name":)",
                                                          R"(,"resource":)",
                                                          R"(,"resource_schema_url":)",
                                                          R"(,"scope":)",
                                                          R"(,"scope_schema_url":)",
                                                          R"(,"metric":")",
                                                          R"("})"};

// Counts the fixed text from the same table that encode_metric_batch writes, so the measured and
// written lengths stay equal when a part changes. The quotes around the metric member are inside
// the last two parts; those of the resource and scope members are counted with their values.
constexpr std::size_t batch_literal_length() {
  std::size_t length = 0;
  for (std::string_view part : kBatchParts)
    length += part.size();
  return length;
}

// Length with padding: each started group of three bytes takes four characters. 3 bytes give 5 / 3
// * 4 = 4, 4 bytes give 6 / 3 * 4 = 8, and 0 bytes give 0. It must agree with what append_base64
// writes.
constexpr std::size_t base64_length(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

void append_base64(std::string& out, const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, p += 3) {
    const std::uint32_t n = (p[0] << 16) | (p[1] << 8) | p[2];
    const char quad[4] = {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                          kAlphabet[n & 63]};
    out.append(quad, 4);
  }
  if (left > 0) {
    // One or two bytes remain, so the absent low bytes count as zero and '=' fills the unused
    // places. A single byte 0xff gives n = 0xff0000, indexes 63 and 48, and the text "/w==".
    const std::uint32_t n = (p[0] << 16) | (left == 2 ? p[1] << 8 : 0);
    const char quad[4] = {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63],
                          left == 2 ? kAlphabet[(n >> 6) & 63] : '=', '='};
    out.append(quad, 4);
  }
}

// Shared by the measurement and encode_metric_batch, so both use the same word. The empty word
// stands for a metric without data: split rejects such a metric earlier, but encode_metric_batch
// can meet one when a batch has neither a metric nor an encoding.
const char* kind_word(const otlp_metrics::Metric& metric) {
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
      return "gauge";
    case otlp_metrics::Metric::kSum:
      return "sum";
    case otlp_metrics::Metric::kHistogram:
      return "histogram";
    case otlp_metrics::Metric::kExponentialHistogram:
      return "exponential_histogram";
    case otlp_metrics::Metric::kSummary:
      return "summary";
    default:
      return "";
  }
}

// The text of the first attribute named `key` when it holds a string; otherwise "".
std::string resource_text(const resource_v1::Resource* resource, std::string_view key) {
  if (resource == nullptr)
    return {};
  for (const common::KeyValue& attribute : resource->attributes()) {
    if (attribute.key() == key) {
      if (attribute.value().value_case() == common::AnyValue::kStringValue)
        return attribute.value().string_value();
      // The first match decides: a value that is not a string yields the empty text, and a later
      // attribute with the same key is not looked at.
      return {};
    }
  }
  return {};
}

// Works on any message type through reflection. ByteSizeLong() counts unknown fields, so leaving
// them out of a restricted copy would make its encoding shorter than the length split computed.
void copy_unknown_fields(const google::protobuf::Message& from, google::protobuf::Message* to) {
  to->GetReflection()->MutableUnknownFields(to)->MergeFrom(
      from.GetReflection()->GetUnknownFields(from));
}

// The metric without its data points: every other field of the metric and of its data case,
// unknown fields included, so that a run copied into it encodes to the measured length.
otlp_metrics::Metric metric_without_points(const otlp_metrics::Metric& metric) {
  otlp_metrics::Metric skeleton;
  skeleton.set_name(metric.name());
  skeleton.set_description(metric.description());
  skeleton.set_unit(metric.unit());
  *skeleton.mutable_metadata() = metric.metadata();
  copy_unknown_fields(metric, &skeleton);
  // Each mutable_ call also selects the data case, even when there is nothing else to copy, so
  // copy_run later adds its points to the message prepared here. A field added to one of these
  // data messages has to be copied here too, or the encoding no longer has the measured length.
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
      copy_unknown_fields(metric.gauge(), skeleton.mutable_gauge());
      break;
    case otlp_metrics::Metric::kSum: {
      otlp_metrics::Sum* sum = skeleton.mutable_sum();
      sum->set_aggregation_temporality(metric.sum().aggregation_temporality());
      sum->set_is_monotonic(metric.sum().is_monotonic());
      copy_unknown_fields(metric.sum(), sum);
      break;
    }
    case otlp_metrics::Metric::kHistogram: {
      otlp_metrics::Histogram* histogram = skeleton.mutable_histogram();
      histogram->set_aggregation_temporality(metric.histogram().aggregation_temporality());
      copy_unknown_fields(metric.histogram(), histogram);
      break;
    }
    case otlp_metrics::Metric::kExponentialHistogram: {
      otlp_metrics::ExponentialHistogram* histogram = skeleton.mutable_exponential_histogram();
      histogram->set_aggregation_temporality(
          metric.exponential_histogram().aggregation_temporality());
      copy_unknown_fields(metric.exponential_histogram(), histogram);
      break;
    }
    case otlp_metrics::Metric::kSummary:
      copy_unknown_fields(metric.summary(), skeleton.mutable_summary());
      break;
    default:
      break;
  }
  return skeleton;
}

template <class Data>
void copy_run(const Data& from, Data* to, std::size_t first, std::size_t count) {
  // Appends deep copies of the points [first, first + count) and leaves the other fields of `to`
  // alone. The range must lie within the source, as nothing is clamped here.
  auto* points = to->mutable_data_points();
  points->Reserve(static_cast<int>(count));
  for (std::size_t i = first; i < first + count; ++i)
    *points->Add() = from.data_points(static_cast<int>(i));
}

// `to` should already have the data case of `from`, as metric_without_points gives it. With
// another case, the mutable_ call would replace the data message with an empty one and lose its
// copied fields.
void copy_run(const otlp_metrics::Metric& from, otlp_metrics::Metric& to, std::size_t first,
              std::size_t count) {
  switch (from.data_case()) {
    case otlp_metrics::Metric::kGauge:
      copy_run(from.gauge(), to.mutable_gauge(), first, count);
      break;
    case otlp_metrics::Metric::kSum:
      copy_run(from.sum(), to.mutable_sum(), first, count);
      break;
    case otlp_metrics::Metric::kHistogram:
      copy_run(from.histogram(), to.mutable_histogram(), first, count);
      break;
    case otlp_metrics::Metric::kExponentialHistogram:
      copy_run(from.exponential_histogram(), to.mutable_exponential_histogram(), first, count);
      break;
    case otlp_metrics::Metric::kSummary:
      copy_run(from.summary(), to.mutable_summary(), first, count);
      break;
    default:
      break;
  }
}

// What the measurement needs of each data point: its time and the bytes its entry takes in the
// encoded data message (tag, length, body).
struct PointFacts {
  std::uint64_t time_unix_nano;
  std::uint64_t entry_bytes;
};

template <class Data>
std::size_t collect_point_facts(const Data& data, std::vector<PointFacts>& facts) {
  // Sizes were cached by the ByteSizeLong() of the enclosing metric.
  for (const auto& point : data.data_points()) {
    // The tag takes one byte because the field number is below 16. A point of 300 bytes needs a
    // two-byte length, so its entry takes 1 + 2 + 300 = 303 bytes.
    const auto size = static_cast<std::uint64_t>(point.GetCachedSize());
    facts.push_back({point.time_unix_nano(), 1 + CodedOutputStream::VarintSize64(size) + size});
  }
  return static_cast<std::size_t>(data.GetCachedSize());
}

// Sizes of the data case of `metric` after metric.ByteSizeLong(); fills `facts`.
std::size_t collect_point_facts(const otlp_metrics::Metric& metric,
                                std::vector<PointFacts>& facts) {
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
      return collect_point_facts(metric.gauge(), facts);
    case otlp_metrics::Metric::kSum:
      return collect_point_facts(metric.sum(), facts);
    case otlp_metrics::Metric::kHistogram:
      return collect_point_facts(metric.histogram(), facts);
    case otlp_metrics::Metric::kExponentialHistogram:
      return collect_point_facts(metric.exponential_histogram(), facts);
    case otlp_metrics::Metric::kSummary:
      return collect_point_facts(metric.summary(), facts);
    default:
      return 0;
  }
}

}  // namespace

namespace {

// The split: restricted copies of every run on one arena of the split, or (with an owner) batches
// that refer to the request's own messages.
Result<std::vector<MetricBatch>> split(
    const google::protobuf::RepeatedPtrField<otlp_metrics::ResourceMetrics>& resource_metrics,
    std::string_view collector_id, std::uint64_t max_batch_points, std::uint64_t max_batch_bytes,
    const std::shared_ptr<const void>* owner) {
  if (Result<void> valid = validate_collector_id(collector_id); !valid)
    return unexpected(std::move(valid).error());
  // The lower point bound matters to the loop below: with a limit of 0 a run would have size 0 and
  // `first` would not advance. Both ends of each range are allowed.
  if (max_batch_points < 1 || max_batch_points > 256 || max_batch_bytes < 1024 ||
      max_batch_bytes > kMaxRecordBytes)
    return fail("invalid batch bounds");

  std::vector<MetricBatch> batches;
  // The restricted metric copies of all batches live in one arena, freed with the last batch.
  std::shared_ptr<google::protobuf::Arena> arena;
  if (owner == nullptr) {
    google::protobuf::ArenaOptions arena_options;
    arena_options.start_block_size = 64 * 1024;
    arena_options.max_block_size = 1024 * 1024;
    arena = std::make_shared<google::protobuf::Arena>(arena_options);
  }
  std::vector<PointFacts> facts;
  std::vector<std::uint64_t> entry_prefix;  // entry_prefix[i] = bytes of the entries before i
  const std::size_t collector_length = json::string_length(collector_id);

  for (const otlp_metrics::ResourceMetrics& resource_group : resource_metrics) {
    std::shared_ptr<const resource_v1::Resource> resource;
    if (resource_group.has_resource()) {
      // With an owner, the aliasing constructor points at the request's resource while sharing the
      // owner's reference count, so nothing is copied and the owner lives as long as the batches.
      // Otherwise one copy serves the whole resource group. compact_metric_batches and
      // normalize_metric_context compare these pointers to recognise a common resource.
      resource =
          owner != nullptr
              ? std::shared_ptr<const resource_v1::Resource>(*owner, &resource_group.resource())
              : std::make_shared<const resource_v1::Resource>(resource_group.resource());
    }
    const std::string service_name = resource_text(resource.get(), "service.name");
    const std::string host_name = resource_text(resource.get(), "host.name");
    // The value is either quoted Base64, hence the 2, or the four characters of null. A resource
    // that encodes to 10 bytes takes 2 + 16 = 18 characters.
    const std::size_t resource_length = resource ? 2 + base64_length(resource->ByteSizeLong()) : 4;
    const std::size_t resource_part_length = json::string_length(service_name) +
                                             json::string_length(host_name) + resource_length +
                                             json::string_length(resource_group.schema_url());

    for (const otlp_metrics::ScopeMetrics& scope_group : resource_group.scope_metrics()) {
      std::shared_ptr<const common::InstrumentationScope> scope;
      if (scope_group.has_scope()) {
        scope =
            owner != nullptr
                ? std::shared_ptr<const common::InstrumentationScope>(*owner, &scope_group.scope())
                : std::make_shared<const common::InstrumentationScope>(scope_group.scope());
      }
      const std::size_t scope_length = scope ? 2 + base64_length(scope->ByteSizeLong()) : 4;
      const std::size_t scope_part_length =
          scope_length + json::string_length(scope_group.schema_url());

      for (const otlp_metrics::Metric& metric : scope_group.metrics()) {
        // A failure here ends the whole split, and the batches made so far are dropped. The name
        // is checked before the points are counted, so even a metric without points fails for a
        // bad name.
        if (metric.name().empty() || metric.name().size() > 512)
          return fail("invalid metric name");
        if (metric.data_case() == otlp_metrics::Metric::DATA_NOT_SET)
          return fail("metric has no data");
        const char* kind = kind_word(metric);

        // Encoded sizes: the whole metric, its data message and each point's entry in it.
        const std::size_t metric_bytes = metric.ByteSizeLong();
        facts.clear();
        const std::size_t data_bytes = collect_point_facts(metric, facts);
        const std::size_t count = facts.size();
        // A metric without points yields no batch. The code below depends on this skip, as
        // run_length reads facts[first] without a test.
        if (count == 0)
          continue;
        // Prefix sums give the size of a run by one subtraction, however many sizes are tried.
        // Entries of 10, 20 and 30 bytes give 0, 10, 30, 60, so the last two entries take 60 - 10
        // = 50 bytes.
        entry_prefix.assign(count + 1, 0);
        for (std::size_t i = 0; i < count; ++i)
          entry_prefix[i + 1] = entry_prefix[i] + facts[i].entry_bytes;
        // Data message without points, and metric without its data field.
        const std::uint64_t data_rest = data_bytes - entry_prefix[count];
        // The data field costs a tag byte, its length and its body. With metric_bytes = 230 and
        // data_bytes = 200 the rest is 230 - (1 + 2 + 200) = 27. run_length adds the same three
        // parts back for the run's data message, whose length prefix may be shorter.
        const std::uint64_t metric_rest =
            metric_bytes - (1 + CodedOutputStream::VarintSize64(data_bytes) + data_bytes);

        const std::size_t fixed_length =
            batch_literal_length() + json::string_length(metric.name()) +
            json::string_length(kind) + collector_length + resource_part_length + scope_part_length;
        // Returns the exact length of the text encode_metric_batch writes for the run, and the
        // run's times through the references. Requires size >= 1 and first + size <= count. Points
        // need not be in time order, so the whole run is scanned for the earliest and latest.
        auto run_length = [&](std::size_t first, std::size_t size, std::uint64_t& start_ms,
                              std::uint64_t& end_ms) {
          std::uint64_t earliest = facts[first].time_unix_nano;
          std::uint64_t latest = earliest;
          for (std::size_t i = first + 1; i < first + size; ++i) {
            earliest = std::min(earliest, facts[i].time_unix_nano);
            latest = std::max(latest, facts[i].time_unix_nano);
          }
          // Cuts nanoseconds to whole milliseconds: 1500000000 and 1500999999 both become 1500.
          // The encoder writes that as a double, 1500.0, so it is measured as 6 characters.
          start_ms = earliest / 1000000;
          end_ms = latest / 1000000;
          const std::uint64_t data = data_rest + entry_prefix[first + size] - entry_prefix[first];
          const std::uint64_t restricted =
              metric_rest + 1 + CodedOutputStream::VarintSize64(data) + data;
          return fixed_length + json::double_length(static_cast<double>(start_ms)) +
                 json::double_length(static_cast<double>(end_ms)) + base64_length(restricted);
        };

        std::optional<otlp_metrics::Metric> skeleton;
        std::size_t first = 0;
        while (first < count) {
          // Each run starts from the largest allowed size, even when the one before had to shrink.
          // 600 small points with a limit of 256 give runs of 256, 256 and 88.
          std::size_t size = std::min<std::size_t>(max_batch_points, count - first);
          std::uint64_t start_ms = 0;
          std::uint64_t end_ms = 0;
          // Halves the run until its text fits, for example 256, 128, 64, so the result may be
          // smaller than the largest run that would fit. The last call is for the accepted size,
          // which leaves start_ms and end_ms right for the batch. A single point cannot be halved,
          // so the split fails.
          while (run_length(first, size, start_ms, end_ms) > max_batch_bytes) {
            if (size < 2)
              return fail("single metric point exceeds batch byte bound");
            size /= 2;
          }
          MetricBatch& batch = batches.emplace_back();
          batch.resource = resource;
          batch.resource_schema_url = resource_group.schema_url();
          batch.scope = scope;
          batch.scope_schema_url = scope_group.schema_url();
          if (owner != nullptr) {
            // The batch refers to the full metric, so readers have to restrict themselves to
            // run_first and run_size.
            batch.metric = std::shared_ptr<const otlp_metrics::Metric>(*owner, &metric);
            batch.run_first = first;
            batch.run_size = size;
          } else {
            if (!skeleton)
              skeleton = metric_without_points(metric);
            auto* restricted =
                google::protobuf::Arena::CreateMessage<otlp_metrics::Metric>(arena.get());
            *restricted = *skeleton;
            copy_run(metric, *restricted, first, size);
            // This pointer shares ownership of the arena, which in turn frees the message, so the
            // copy stays alive while a batch refers to it. The run members are not set on this
            // path, as the copy holds just the run's points.
            batch.metric = std::shared_ptr<const otlp_metrics::Metric>(arena, restricted);
          }
          batch.collector_id = collector_id;
          batch.service_name = service_name;
          batch.host_name = host_name;
          batch.start_ms = start_ms;
          batch.end_ms = end_ms;
          first += size;
        }
      }
    }
  }
  return batches;
}

// The batch's metric restricted to its run: a copy of a metric that holds more points than the
// run, the batch's own metric when it holds just the run (a copy from the split), or the decoded
// encoding.
const otlp_metrics::Metric& restricted_metric(const MetricBatch& batch,
                                              otlp_metrics::Metric& scratch) {
  // The result refers either to the batch's own metric or to `scratch`, so both must outlive its
  // use.
  if (batch.metric) {
    const otlp_metrics::Metric& metric = *batch.metric;
    if (batch.run_size == kWholeRun)
      return metric;
    scratch = metric_without_points(metric);
    copy_run(metric, scratch, batch.run_first, batch.run_size);
    return scratch;
  }
  if (!batch.encoded_metric.empty())
    scratch.ParseFromString(batch.encoded_metric);  // made from a decoded metric: it decodes
  return scratch;
}

}  // namespace

// The null owner selects copying: resources, scopes and metric runs are duplicated, so these
// messages do not depend on the request afterwards.
Result<std::vector<MetricBatch>> split_metric_batches(
    const google::protobuf::RepeatedPtrField<otlp_metrics::ResourceMetrics>& resource_metrics,
    std::string_view collector_id, std::uint64_t max_batch_points, std::uint64_t max_batch_bytes) {
  return split(resource_metrics, collector_id, max_batch_points, max_batch_bytes, nullptr);
}

// `owner` must keep `resource_metrics` alive, because the batches point into it and hold just this
// reference. The messages must also stay unchanged while the batches are in use, since runs and
// times were computed from their present points.
Result<std::vector<MetricBatch>> split_metric_batches_in_place(
    const google::protobuf::RepeatedPtrField<otlp_metrics::ResourceMetrics>& resource_metrics,
    std::string_view collector_id, std::uint64_t max_batch_points, std::uint64_t max_batch_bytes,
    std::shared_ptr<const void> owner) {
  return split(resource_metrics, collector_id, max_batch_points, max_batch_bytes, &owner);
}

void compact_metric_batches(std::vector<MetricBatch>& batches) {
  // Batches made in place refer to the request's resource and scope too: each gets a copy of its
  // own, shared by the batches that shared the original (so that the batches of one resource
  // still share it), and nothing refers to the request any more.
  std::shared_ptr<const resource_v1::Resource> resource_original;
  std::shared_ptr<const resource_v1::Resource> resource_copy;
  std::shared_ptr<const common::InstrumentationScope> scope_original;
  std::shared_ptr<const common::InstrumentationScope> scope_copy;
  for (MetricBatch& batch : batches) {
    // A batch without a metric is skipped, its resource and scope included, so a second call
    // changes nothing.
    if (!batch.metric)
      continue;
    otlp_metrics::Metric scratch;
    // The run has to be encoded before the metric is released. The run members are reset
    // afterwards because offsets into the old metric mean nothing for an encoding that holds just
    // the run.
    batch.encoded_metric = restricted_metric(batch, scratch).SerializeAsString();
    batch.metric.reset();  // the split's arena (or the request) goes with the last batch
    batch.run_first = 0;
    batch.run_size = kWholeRun;
    if (batch.resource) {
      // Compares addresses with the last original seen, so neighbouring batches share one copy,
      // while an original that returns after a different one is copied again. Holding
      // resource_original keeps that object alive, so no other resource can take its address while
      // it is being compared.
      if (batch.resource != resource_original) {
        resource_original = batch.resource;
        resource_copy = std::make_shared<const resource_v1::Resource>(*batch.resource);
      }
      batch.resource = resource_copy;
    }
    if (batch.scope) {
      if (batch.scope != scope_original) {
        scope_original = batch.scope;
        scope_copy = std::make_shared<const common::InstrumentationScope>(*batch.scope);
      }
      batch.scope = scope_copy;
    }
  }
}

// Accepts in-place, copied and compacted batches alike, through restricted_metric. split predicts
// the length of this text without building it, so a change to how a member is written here needs
// the same change there, or batches may exceed their byte limit.
std::string encode_metric_batch(const MetricBatch& batch) {
  otlp_metrics::Metric scratch;
  const otlp_metrics::Metric& metric = restricted_metric(batch, scratch);
  std::string out;
  auto part = [&](std::size_t i) { out += kBatchParts[i]; };
  part(0);
  json::append_string(out, metric.name());
  part(1);
  json::append_double(out, static_cast<double>(batch.start_ms));
  part(2);
  json::append_double(out, static_cast<double>(batch.end_ms));
  part(3);
  json::append_string(out, kind_word(metric));
  part(4);
  json::append_string(out, batch.collector_id);
  part(5);
  json::append_string(out, batch.service_name);
  part(6);
  json::append_string(out, batch.host_name);
  part(7);
  if (batch.resource) {
    out.push_back('"');
    append_base64(out, batch.resource->SerializeAsString());
    out.push_back('"');
  } else {
    out += "null";
  }
  part(8);
  json::append_string(out, batch.resource_schema_url);
  part(9);
  if (batch.scope) {
    out.push_back('"');
    append_base64(out, batch.scope->SerializeAsString());
    out.push_back('"');
  } else {
    out += "null";
  }
  part(10);
  json::append_string(out, batch.scope_schema_url);
  part(11);
  // Unlike the resource and scope, the metric gets no quotes here, because parts 11 and 12 already
  // hold them.
  append_base64(out, metric.SerializeAsString());
  part(12);
  return out;
}

}  // namespace tarn
