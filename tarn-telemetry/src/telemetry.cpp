/*
 * Names the counter slots for reporting and copies the live counters into a plain Snapshot. One
 * Telemetry object for the process sits at namespace scope and is reached through process(); its
 * start time comes from unix_nanos_now(). Callers bump its atomics without a lock, and snapshot()
 * reads them back with relaxed loads, so counting goes on while a copy is made. The name functions
 * have an answer for values outside their enumerations too.
 */
#include "tarn/telemetry.hpp"

#include <numeric>

#include "tarn/grpc_code_name.hpp"

namespace tarn::telemetry {
namespace {

// Copies one row of atomics into plain integers. The result takes its length from the argument's
// type, so assigning it to a Snapshot field of another length does not compile.
template <class Array>
auto load_all(const Array& counters) {
  std::array<std::uint64_t, std::tuple_size_v<Array>> values{};
  for (std::size_t i = 0; i < counters.size(); ++i)
    values[i] = counters[i].load(std::memory_order_relaxed);
  return values;
}

// Set up before main runs, so that the start time is the process's start.
Telemetry process_figures(unix_nanos_now());

}  // namespace

std::string_view status_slot_name(std::size_t slot) {
  static constexpr std::array<std::string_view, kStatusSlotCount> kNames = {
      "200", "400", "413", "415", "429", "500", "503", "504", "other"};
  static_assert(kNames.size() == kExportStatuses.size() + 1);
  return slot < kNames.size() ? kNames[slot] : kNames.back();
}

std::string_view store_method_name(StoreMethod method) {
  switch (method) {
    case StoreMethod::bulk_write:
      return "BulkWrite";
    case StoreMethod::put_sequence:
      return "PutSequence";
    case StoreMethod::credential_exchange:
      return "ExchangeClientCredentials";
  }
  // Reached only by a value outside the enumeration, which a cast can produce.
  return "BulkWrite";
}

std::string_view store_outcome_name(StoreOutcome outcome) {
  // ok, then the gRPC codes 1 to 16 by their names, then the collector's own two outcomes.
  const std::size_t i = index(outcome);
  if (i == 0)
    return "ok";
  // The table must end at code 16: a longer one would name deadline (17) here, before its own test
  // below.
  if (i < kGrpcCodeNames.size())
    return kGrpcCodeNames[i];
  if (outcome == StoreOutcome::deadline)
    return "deadline";
  if (outcome == StoreOutcome::rejected)
    return "rejected";
  return kGrpcCodeNames[2];  // UNKNOWN
}

std::string_view token_exchange_reason_name(TokenExchangeReason reason) {
  return reason == TokenExchangeReason::expired ? "expired" : "empty";
}

std::uint64_t DurationHistogram::count() const {
  return std::accumulate(bucket_counts.begin(), bucket_counts.end(), std::uint64_t{0});
}

Snapshot Telemetry::snapshot() const noexcept {
  Snapshot out;
  out.start_time_unix_nano = start_time_unix_nano_;
  for (std::size_t s = 0; s < kSignalCount; ++s)
    out.exports_answered[s] = load_all(exports_answered_[s]);
  out.exports_abandoned = load_all(exports_abandoned_);
  const std::int64_t active = requests_active_.load(std::memory_order_relaxed);
  // The gauge is signed, so an end without a matching start reads as -1. Cast directly, that would
  // become 2^64 - 1 active requests; it is reported as 0 instead.
  out.requests_active = active > 0 ? static_cast<std::uint64_t>(active) : 0;
  out.requests_refused = requests_refused_.load(std::memory_order_relaxed);
  out.records_stored = load_all(records_stored_);
  for (std::size_t m = 0; m < kStoreMethodCount; ++m) {
    // store_call adds the call, then its bucket, then the sum, in separate steps. A copy taken in
    // between can therefore hold a call whose duration is not in the histogram yet.
    out.store_calls[m] = load_all(store_calls_[m]);
    out.store_durations[m].bucket_counts = load_all(store_durations_[m].buckets);
    out.store_durations[m].sum_nanos =
        store_durations_[m].sum_nanos.load(std::memory_order_relaxed);
  }
  out.store_retries = load_all(store_retries_);
  out.token_exchanges = load_all(token_exchanges_);
  for (std::size_t s = 0; s < kSignalCount; ++s)
    out.grpc_exports_answered[s] = load_all(grpc_exports_answered_[s]);
  out.grpc_exports_abandoned = load_all(grpc_exports_abandoned_);
  out.spool.enabled = spool_enabled_.load(std::memory_order_relaxed);
  out.spool.bytes = spool_bytes_.load(std::memory_order_relaxed);
  out.spool.objects = spool_objects_.load(std::memory_order_relaxed);
  out.spool.oldest_unix_nanos = spool_oldest_.load(std::memory_order_relaxed);
  out.spool.appends = spool_appends_.load(std::memory_order_relaxed);
  out.spool.drained = spool_drained_.load(std::memory_order_relaxed);
  out.spool.corrupt_entries = spool_corrupt_.load(std::memory_order_relaxed);
  return out;
}

Telemetry& process() noexcept {
  return process_figures;
}

std::uint64_t unix_nanos_now() noexcept {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // one.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace tarn::telemetry
