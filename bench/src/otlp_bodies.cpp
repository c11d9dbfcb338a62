/*
 * Builds the parts of OTLP export requests that metrics, traces and logs have in common, plus
 * histogram buckets and identifiers. An add_scope() call appends a fresh resource entry with one
 * scope, fills both from an Origin and returns the scope entry for the caller to add records to.
 * The returned pointer belongs to the request and is valid only while that lives.
 */
#include "tarn/bench/otlp_bodies.hpp"

namespace tarn::bench {

namespace {

// A template because the generated resource classes of the three signals share method names but no
// base class that declares them.
template <class ResourceRecords>
void set_origin(ResourceRecords* records, const Origin& origin) {
  *records->mutable_resource() = origin.resource;
  if (!origin.schema_url.empty())
    records->set_schema_url(origin.schema_url);
}

template <class ScopeRecords>
ScopeRecords* set_scope(ScopeRecords* scope, const Origin& origin) {
  // mutable_scope() creates the message on first use, so an origin with neither name nor version
  // leaves the scope unset.
  if (!origin.scope_name.empty())
    scope->mutable_scope()->set_name(origin.scope_name);
  if (!origin.scope_version.empty())
    scope->mutable_scope()->set_version(origin.scope_version);
  return scope;
}

}  // namespace

void add_attribute(Attributes* list, std::string_view key, std::string_view value) {
  auto* kv = list->Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

void add_attribute(Attributes* list, std::string_view key, int64_t value) {
  auto* kv = list->Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_int_value(value);
}

opentelemetry::proto::metrics::v1::ScopeMetrics* add_scope(MetricsRequest& request,
                                                           const Origin& origin) {
  auto* resource_metrics = request.add_resource_metrics();
  set_origin(resource_metrics, origin);
  return set_scope(resource_metrics->add_scope_metrics(), origin);
}

opentelemetry::proto::trace::v1::ScopeSpans* add_scope(TracesRequest& request,
                                                       const Origin& origin) {
  auto* resource_spans = request.add_resource_spans();
  set_origin(resource_spans, origin);
  return set_scope(resource_spans->add_scope_spans(), origin);
}

opentelemetry::proto::logs::v1::ScopeLogs* add_scope(LogsRequest& request, const Origin& origin) {
  auto* resource_logs = request.add_resource_logs();
  set_origin(resource_logs, origin);
  return set_scope(resource_logs->add_scope_logs(), origin);
}

// The point's count is derived from the buckets, so the two agree. OTLP wants one more count than
// bounds, as the last bucket is open-ended, and the caller must pass them so.
void set_buckets(opentelemetry::proto::metrics::v1::HistogramDataPoint* point,
                 std::span<const double> bounds, std::span<const uint64_t> counts) {
  uint64_t total = 0;
  for (uint64_t count : counts) {
    point->add_bucket_counts(count);
    total += count;
  }
  for (double bound : bounds)
    point->add_explicit_bounds(bound);
  point->set_count(total);
}

// The same arguments give the same bytes, which lets a caller name an earlier item by deriving its
// identifier again. `salt` separates kinds of identifier for the same item.
std::string derived_identifier(uint64_t index, uint64_t item, uint64_t salt, std::size_t bytes) {
  std::string id(bytes, '\0');
  uint64_t state = (index + 1) * 0x9E3779B97F4A7C15ull ^ (item + 1) * 0xC2B2AE3D27D4EB4Full ^ salt;
  for (std::size_t i = 0; i < bytes; ++i) {
    state ^= state >> 29;
    state *= 0xBF58476D1CE4E5B9ull;
    state ^= state >> 32;
    // Setting the lowest bit of the first byte keeps the identifier from being all zeros, which
    // OTLP treats as invalid.
    id[i] = static_cast<char>((state & 0xFF) | (i == 0 ? 1 : 0));
  }
  return id;
}

// Takes one draw per byte, so the length asked for decides how far the generator moves on.
std::string random_identifier(std::mt19937_64& random, std::size_t bytes) {
  std::string id(bytes, '\0');
  for (char& byte : id)
    byte = static_cast<char>(random() & 0xff);
  if (!id.empty())
    id[0] = static_cast<char>(id[0] | 1);
  return id;
}

}  // namespace tarn::bench
