// The collector's own figures: what the front end answered, what was stored, how the store calls
// went. A fixed set of counters, indexed by small enumerations, that the request path bumps with
// relaxed atomic additions (no lock, no allocation, no system call), and a snapshot that the host
// task turns into metric points once per tick (tarn/host/collector_metrics.hpp).
//
// Who counts where:
//   front end (router)    export_answered, export_abandoned, request_started/ended,
//                         request_refused
//   store connection      store_call (with its duration), store_retry, token_exchange
//   record writer         records_stored
//   spool                 spool_opened, spool_level, spool_appended, spool_corrupt_entry
//   drainer               spool_drained
//
// The counters only grow (except the in-flight gauge) and are never reset; a snapshot reads each
// one on its own, so two counters of one snapshot may be a few increments apart. Uses nothing but
// the standard library and tarn-error's headers, so that every component may count.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/signal.hpp"

namespace tarn::telemetry {

// ---- What the counters are indexed by ----------------------------------------------------------

// The signal of an export request or of a stored record: tarn::Signal (tarn/signal.hpp), counted
// by index(Signal).

// The statuses an export request can be answered with, each counted on its own; any other status
// shares the last slot, named "other".
inline constexpr std::array<unsigned, 8> kExportStatuses = {200, 400, 413, 415, 429, 500, 503, 504};
inline constexpr std::size_t kStatusSlotCount = kExportStatuses.size() + 1;
constexpr std::size_t status_slot(unsigned status) {
  for (std::size_t slot = 0; slot < kExportStatuses.size(); ++slot) {
    if (kExportStatuses[slot] == status)
      return slot;
  }
  return kExportStatuses.size();
}
// "200", ..., "504", or "other".
std::string_view status_slot_name(std::size_t slot);

// A call to the store: one BulkWrite, one whole put sequence (StartPut, Put, PutEnd), or one
// credential exchange. Each attempt of a retried write is a call of its own.
enum class StoreMethod : std::uint8_t { bulk_write, put_sequence, credential_exchange };
inline constexpr std::size_t kStoreMethodCount = 3;
inline constexpr std::array<StoreMethod, kStoreMethodCount> kStoreMethods = {
    StoreMethod::bulk_write, StoreMethod::put_sequence, StoreMethod::credential_exchange};
// "BulkWrite", "PutSequence", "ExchangeClientCredentials".
std::string_view store_method_name(StoreMethod method);

// How one store call ended: answered and accepted; ended with a gRPC status (the values 1 to 16
// are the gRPC status codes of the same number); cut off by the collector's own deadline; or
// answered with a BulkWrite response that failed the collector's checks.
enum class StoreOutcome : std::uint8_t { ok = 0, deadline = 17, rejected = 18 };
inline constexpr std::size_t kStoreOutcomeCount = 19;
static_assert(static_cast<std::size_t>(StoreOutcome::rejected) + 1 == kStoreOutcomeCount);
// The outcome of a call that ended with gRPC status `code`: ok for 0, the code itself for 1 to
// 16, UNKNOWN (2) for any other number.
constexpr StoreOutcome store_outcome_of_code(int code) {
  return code >= 0 && code <= 16 ? static_cast<StoreOutcome>(code) : static_cast<StoreOutcome>(2);
}
// "ok", the gRPC code name ("CANCELLED" ... "UNAUTHENTICATED"), "deadline" or "rejected".
std::string_view store_outcome_name(StoreOutcome outcome);

// Why the bearer token was exchanged: no token was cached (the first write, or the store refused
// the cached one), or the cached one had expired.
// The gRPC status codes, OK (0) to UNAUTHENTICATED (16).
inline constexpr std::size_t kGrpcCodeCount = 17;

enum class TokenExchangeReason : std::uint8_t { empty, expired };
inline constexpr std::size_t kTokenExchangeReasonCount = 2;
// "empty", "expired".
std::string_view token_exchange_reason_name(TokenExchangeReason reason);

// The upper bounds (inclusive) of the store call duration buckets, in seconds and nanoseconds;
// one more bucket counts the calls above the last bound.
inline constexpr std::array<double, 15> kDurationBoundsSeconds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
inline constexpr std::array<std::uint64_t, 15> kDurationBoundsNanos = {
    500'000,       1'000'000,     2'500'000,     5'000'000,      10'000'000,
    25'000'000,    50'000'000,    100'000'000,   250'000'000,    500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 20'000'000'000};
inline constexpr std::size_t kDurationBucketCount = kDurationBoundsNanos.size() + 1;
constexpr std::size_t duration_bucket(std::uint64_t nanos) {
  std::size_t bucket = 0;
  while (bucket < kDurationBoundsNanos.size() && nanos > kDurationBoundsNanos[bucket])
    ++bucket;
  return bucket;
}

constexpr std::size_t index(Signal signal) {
  return static_cast<std::size_t>(signal);
}
constexpr std::size_t index(StoreMethod method) {
  return static_cast<std::size_t>(method);
}
constexpr std::size_t index(StoreOutcome outcome) {
  return static_cast<std::size_t>(outcome);
}
constexpr std::size_t index(TokenExchangeReason reason) {
  return static_cast<std::size_t>(reason);
}

// ---- A copy of the figures ---------------------------------------------------------------------

struct DurationHistogram {
  std::array<std::uint64_t, kDurationBucketCount> bucket_counts{};
  std::uint64_t sum_nanos = 0;
  // The sum of the bucket counts.
  std::uint64_t count() const;
  friend bool operator==(const DurationHistogram&, const DurationHistogram&) = default;
};

// The spool's figures: its level now, and what it counted since the process started.
struct SpoolFigures {
  bool enabled = false;  // a spool is configured and open
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  std::uint64_t oldest_unix_nanos = 0;  // the append time of the oldest entry; 0 when empty
  std::uint64_t appends = 0;            // appends made durable
  std::uint64_t drained = 0;            // objects the store accepted from the spool
  std::uint64_t corrupt_entries = 0;    // damaged entries found inside segments (moved aside)
  friend bool operator==(const SpoolFigures&, const SpoolFigures&) = default;
};

// Everything counted since the process started, read at one moment.
struct Snapshot {
  // When counting began: the process start, nanoseconds since the Unix epoch.
  std::uint64_t start_time_unix_nano = 0;
  // Export requests answered, by signal and status slot.
  std::array<std::array<std::uint64_t, kStatusSlotCount>, kSignalCount> exports_answered{};
  // Export requests whose client went away before the answer, by signal.
  std::array<std::uint64_t, kSignalCount> exports_abandoned{};
  // Requests holding an in-flight permit now.
  std::uint64_t requests_active = 0;
  // Requests refused at the in-flight limit (429).
  std::uint64_t requests_refused = 0;
  // Records the store accepted, by signal.
  std::array<std::uint64_t, kSignalCount> records_stored{};
  // Store calls, by method and outcome.
  std::array<std::array<std::uint64_t, kStoreOutcomeCount>, kStoreMethodCount> store_calls{};
  // Store call attempts that were retried after a failure, by method.
  std::array<std::uint64_t, kStoreMethodCount> store_retries{};
  // Store call durations, by method.
  std::array<DurationHistogram, kStoreMethodCount> store_durations{};
  // Credential exchanges, by reason.
  std::array<std::uint64_t, kTokenExchangeReasonCount> token_exchanges{};
  // Export calls of the OTLP/gRPC listener, by signal and the gRPC status code they ended with,
  // and those whose client cancelled first, by signal.
  std::array<std::array<std::uint64_t, kGrpcCodeCount>, kSignalCount> grpc_exports_answered{};
  std::array<std::uint64_t, kSignalCount> grpc_exports_abandoned{};
  // The spool, when one is configured (all zero otherwise).
  SpoolFigures spool{};

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// ---- The counters ------------------------------------------------------------------------------

class Telemetry {
 public:
  explicit Telemetry(std::uint64_t start_time_unix_nano) noexcept
      : start_time_unix_nano_(start_time_unix_nano) {}
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // An export request was answered with `status` (the collector's answer was ready; whether the
  // client read it is not known here).
  void export_answered(Signal signal, unsigned status) noexcept {
    add(exports_answered_[index(signal)][status_slot(status)]);
  }
  // An export request ended without an answer because its client went away.
  void export_abandoned(Signal signal) noexcept { add(exports_abandoned_[index(signal)]); }
  // An in-flight permit was taken, and given back.
  void request_started() noexcept { requests_active_.fetch_add(1, std::memory_order_relaxed); }
  void request_ended() noexcept { requests_active_.fetch_sub(1, std::memory_order_relaxed); }
  // A request was refused at the in-flight limit.
  void request_refused() noexcept { add(requests_refused_); }
  // The store accepted `count` records of `signal`.
  void records_stored(Signal signal, std::uint64_t count) noexcept {
    add(records_stored_[index(signal)], count);
  }
  // One store call ended with `outcome` after `took`.
  void store_call(StoreMethod method, StoreOutcome outcome,
                  std::chrono::steady_clock::duration took) noexcept {
    add(store_calls_[index(method)][index(outcome)]);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const std::uint64_t positive = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    Histogram& histogram = store_durations_[index(method)];
    add(histogram.buckets[duration_bucket(positive)]);
    add(histogram.sum_nanos, positive);
  }
  // A failed store call is tried again.
  void store_retry(StoreMethod method) noexcept { add(store_retries_[index(method)]); }
  // The credentials are exchanged for a new bearer token.
  void token_exchange(TokenExchangeReason reason) noexcept { add(token_exchanges_[index(reason)]); }
  // An OTLP/gRPC export call was answered with the gRPC status `code` (0 to 16), or abandoned
  // by its client.
  void grpc_export_answered(Signal signal, int code) noexcept {
    if (code >= 0 && static_cast<std::size_t>(code) < kGrpcCodeCount)
      add(grpc_exports_answered_[index(signal)][static_cast<std::size_t>(code)]);
  }
  void grpc_export_abandoned(Signal signal) noexcept {
    add(grpc_exports_abandoned_[index(signal)]);
  }

  // The spool: it was opened; its level after a change; an append made durable; objects
  // accepted by the store from it; a damaged entry found.
  void spool_opened() noexcept { spool_enabled_.store(true, std::memory_order_relaxed); }
  void spool_level(std::uint64_t bytes, std::uint64_t objects,
                   std::uint64_t oldest_unix_nanos) noexcept {
    spool_bytes_.store(bytes, std::memory_order_relaxed);
    spool_objects_.store(objects, std::memory_order_relaxed);
    spool_oldest_.store(oldest_unix_nanos, std::memory_order_relaxed);
  }
  void spool_appended() noexcept { add(spool_appends_); }
  void spool_drained(std::uint64_t objects) noexcept { add(spool_drained_, objects); }
  void spool_corrupt_entry() noexcept { add(spool_corrupt_); }

  // Reads every counter (each on its own, relaxed).
  Snapshot snapshot() const noexcept;

  std::uint64_t start_time_unix_nano() const noexcept { return start_time_unix_nano_; }

 private:
  using Counter = std::atomic<std::uint64_t>;
  static void add(Counter& counter, std::uint64_t amount = 1) noexcept {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  struct Histogram {
    std::array<Counter, kDurationBucketCount> buckets{};
    Counter sum_nanos{0};
  };

  const std::uint64_t start_time_unix_nano_;
  // Groups that different threads bump at the same time sit on cache lines of their own.
  alignas(64) std::array<std::array<Counter, kStatusSlotCount>, kSignalCount> exports_answered_{};
  std::array<Counter, kSignalCount> exports_abandoned_{};
  Counter requests_refused_{0};
  alignas(64) std::atomic<std::int64_t> requests_active_{0};
  alignas(64) std::array<Counter, kSignalCount> records_stored_{};
  alignas(64) std::array<std::array<Counter, kStoreOutcomeCount>, kStoreMethodCount> store_calls_{};
  std::array<Counter, kStoreMethodCount> store_retries_{};
  std::array<Counter, kTokenExchangeReasonCount> token_exchanges_{};
  alignas(64) std::array<Histogram, kStoreMethodCount> store_durations_{};
  alignas(
      64) std::array<std::array<Counter, kGrpcCodeCount>, kSignalCount> grpc_exports_answered_{};
  std::array<Counter, kSignalCount> grpc_exports_abandoned_{};
  alignas(64) std::atomic<bool> spool_enabled_{false};
  Counter spool_bytes_{0};
  Counter spool_objects_{0};
  Counter spool_oldest_{0};
  Counter spool_appends_{0};
  Counter spool_drained_{0};
  Counter spool_corrupt_{0};
};

// The figures of this process, counting from its start. The front end, the store connection and
// the record writer count here; the host task reads it.
Telemetry& process() noexcept;

// Nanoseconds since the Unix epoch now; 0 before the epoch.
std::uint64_t unix_nanos_now() noexcept;

}  // namespace tarn::telemetry
