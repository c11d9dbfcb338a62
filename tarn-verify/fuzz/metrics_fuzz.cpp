// Fuzz target: a metrics export from its protobuf bytes to stored objects, as the collector
// handles it: decode, cut into batches, convert every point, encode it and name its object.
//
// Properties: nothing crashes; every point of the request lands in exactly one batch; each batch
// keeps to its point and byte bounds; every object built passes the independent verifier of
// stored objects; and the objects do not depend on where the batches were cut (the default
// bounds and the smallest ones give the same objects in the same order), nor on whether the
// batches copy the request or refer to it, compacted (encoded) or not.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/fuzzing.hpp"
#include "tarn/metrics.hpp"
#include "tarn/verify/object.hpp"

using tarn::testing::fuzz_require;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;

namespace {

constexpr std::string_view kCollectorId = "fuzz-1";

uint64_t point_count(const otlp_metrics::Metric& metric) {
  switch (metric.data_case()) {
    case otlp_metrics::Metric::kGauge:
      return static_cast<uint64_t>(metric.gauge().data_points_size());
    case otlp_metrics::Metric::kSum:
      return static_cast<uint64_t>(metric.sum().data_points_size());
    case otlp_metrics::Metric::kHistogram:
      return static_cast<uint64_t>(metric.histogram().data_points_size());
    case otlp_metrics::Metric::kExponentialHistogram:
      return static_cast<uint64_t>(metric.exponential_histogram().data_points_size());
    case otlp_metrics::Metric::kSummary:
      return static_cast<uint64_t>(metric.summary().data_points_size());
    case otlp_metrics::Metric::DATA_NOT_SET:
      return 0;
  }
  return 0;
}

struct Object {
  std::string key;
  std::string json;
  bool operator==(const Object&) const = default;
};

// How the batches hold the request: copies of their runs, or the request itself, and then
// perhaps compacted.
enum class Split { copies, in_place, in_place_compacted };

// The objects of the whole request, or nothing when the request is refused or a point cannot
// be converted (the collector then stores nothing, or answers for a retry).
std::optional<std::vector<Object>> objects_of(
    const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request,
    uint64_t max_points, uint64_t max_bytes, tarn::verify::ObjectVerifier& verifier,
    Split split = Split::copies) {
  auto batches =
      split == Split::copies
          ? tarn::split_metric_batches(request.resource_metrics(), kCollectorId, max_points,
                                       max_bytes)
          : tarn::split_metric_batches_in_place(request.resource_metrics(), kCollectorId,
                                                max_points, max_bytes, std::make_shared<int>(0));
  if (!batches)
    return std::nullopt;
  if (split == Split::in_place_compacted)
    tarn::compact_metric_batches(*batches);

  uint64_t request_points = 0;
  for (const auto& resource : request.resource_metrics())
    for (const auto& scope : resource.scope_metrics())
      for (const auto& metric : scope.metrics())
        request_points += point_count(metric);
  uint64_t batch_points = 0;
  for (const tarn::MetricBatch& batch : *batches) {
    const uint64_t points = tarn::point_count(batch);
    fuzz_require(points >= 1 && points <= max_points, "a batch holds 1 to max_batch_points points");
    fuzz_require(tarn::encode_metric_batch(batch).size() <= max_bytes,
                 "a batch's text keeps to max_batch_bytes");
    batch_points += points;
  }
  fuzz_require(batch_points == request_points, "every point lands in exactly one batch");

  std::vector<Object> objects;
  for (const tarn::MetricBatch& batch : *batches) {
    auto points = tarn::normalize_metric_batches(std::vector<tarn::MetricBatch>{batch});
    if (!points)
      return std::nullopt;
    for (const tarn::MetricPoint& point : *points) {
      auto json = tarn::encode_metric_point(point);
      auto key = tarn::metric_object_key(point);
      if (!json)
        return std::nullopt;
      fuzz_require(key.has_value(), "an encoded point has an object key");
      const auto failure = verifier.verify(*key, *json);
      if (failure) {
        std::fprintf(stderr, "%s: %s\n%s\n",
                     std::string(tarn::verify::reason_word(failure->reason)).c_str(),
                     failure->detail.c_str(), json->c_str());
      }
      fuzz_require(!failure, "a stored metric point passes the verifier");
      objects.push_back(Object{std::move(*key), std::move(*json)});
    }
  }
  return objects;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field logs otherwise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size)))
    return 0;
  static tarn::verify::ObjectVerifier verifier;
  const auto wide = objects_of(request, 256, 262144, verifier);
  const auto narrow = objects_of(request, 1, 1024, verifier);
  if (wide && narrow)
    fuzz_require(*wide == *narrow, "objects do not depend on the batch bounds");
  const auto in_place = objects_of(request, 256, 262144, verifier, Split::in_place);
  const auto compacted = objects_of(request, 1, 1024, verifier, Split::in_place_compacted);
  fuzz_require(in_place == wide && compacted == narrow,
               "objects do not depend on whether the batches copy the request");
  return 0;
}
