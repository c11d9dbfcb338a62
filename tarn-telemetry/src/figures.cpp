/*
 * Turns one snapshot of the counters into calls on a FigureWriter, one call per series. The
 * constants pair each figure's name, unit, kind and description, and write_figures walks the
 * snapshot in a fixed order, finishing one figure's series before it starts the next. Series with
 * attributes go out only once they are non-zero, while those without attributes go out even at
 * zero. The spool's figures depend on its enabled flag instead. Nothing is kept between calls, so
 * the output follows from the snapshot and the time passed in.
 */
#include "tarn/figures.hpp"

#include "tarn/grpc_code_name.hpp"

namespace tarn::telemetry {
namespace {

constexpr Figure kExportsAnswered = {
    "tarn.collector.exports.answered", "{request}", FigureKind::sum,
    "Export requests over HTTP by signal and the status they were answered with."};
constexpr Figure kExportsAbandoned = {
    "tarn.collector.exports.abandoned", "{request}", FigureKind::sum,
    "Export requests over HTTP whose client went away before the answer."};
// A gauge, since request_ended lowers it again; the sums here come from counters that only grow.
constexpr Figure kRequestsActive = {"tarn.collector.requests.active", "{request}",
                                    FigureKind::gauge, "Requests holding an in-flight permit now."};
constexpr Figure kRequestsRefused = {"tarn.collector.requests.refused", "{request}",
                                     FigureKind::sum,
                                     "Requests answered 429 at the in-flight limit."};
constexpr Figure kRecordsStored = {"tarn.collector.records.stored", "{record}", FigureKind::sum,
                                   "Records the store accepted, by signal."};
constexpr Figure kStoreCalls = {"tarn.collector.store.calls", "{call}", FigureKind::sum,
                                "Calls to the store by method and outcome."};
constexpr Figure kStoreRetries = {"tarn.collector.store.retries", "{retry}", FigureKind::sum,
                                  "Failed store write attempts that were tried again."};
// The unit is seconds, but the DurationHistogram handed over with it holds its sum in nanoseconds;
// write_figures passes it on unconverted.
constexpr Figure kStoreDuration = {"tarn.collector.store.duration", "s", FigureKind::histogram,
                                   "The duration of each store call, by method."};
constexpr Figure kTokenExchanges = {"tarn.collector.store.token_exchanges", "{exchange}",
                                    FigureKind::sum, "Credential exchanges begun, by reason."};
constexpr Figure kGrpcExportsAnswered = {
    "tarn.collector.grpc.exports.answered", "{request}", FigureKind::sum,
    "Export calls over OTLP/gRPC by signal and the status code they ended with."};
constexpr Figure kGrpcExportsAbandoned = {
    "tarn.collector.grpc.exports.abandoned", "{request}", FigureKind::sum,
    "Export calls over OTLP/gRPC whose client cancelled before the answer."};
constexpr Figure kSpoolBytes = {"tarn.collector.spool.bytes", "By", FigureKind::gauge,
                                "Bytes of the spool's segment files."};
constexpr Figure kSpoolObjects = {"tarn.collector.spool.objects", "{object}", FigureKind::gauge,
                                  "Records in the spool not yet accepted by the store."};
constexpr Figure kSpoolOldestAge = {"tarn.collector.spool.oldest_age", "s", FigureKind::gauge,
                                    "How long the oldest record in the spool has waited."};
constexpr Figure kSpoolAppends = {"tarn.collector.spool.appends", "{append}", FigureKind::sum,
                                  "Appends to the spool made durable."};
constexpr Figure kSpoolDrained = {"tarn.collector.spool.drained", "{object}", FigureKind::sum,
                                  "Records of the spool the store accepted."};
constexpr Figure kSpoolCorrupt = {"tarn.collector.spool.corrupt", "{entry}", FigureKind::sum,
                                  "Damaged spool entries found and moved aside."};

// A series with attributes: only once it has counted something.
void series(FigureWriter& writer, const Figure& figure, std::uint64_t value,
            FigureAttributes attributes) {
  // Store calls alone have 3 methods by 19 outcomes, 57 combinations, so zeros are left out.
  // Because the counters never fall, a series that has appeared once stays in every later snapshot
  // of the process.
  if (value != 0)
    writer.number(figure, value, attributes);
}

}  // namespace

// `now_unix_nanos` must be on the Unix epoch clock, like the spool's append times; it serves only
// to work out the oldest entry's age.
void write_figures(const Snapshot& figures, std::uint64_t now_unix_nanos, FigureWriter& writer) {
  for (const Signal signal : kSignals) {
    // The last slot is the shared one: status 404, for example, is counted in slot 8 and written
    // as "other".
    for (std::size_t slot = 0; slot < kStatusSlotCount; ++slot) {
      series(writer, kExportsAnswered, figures.exports_answered[index(signal)][slot],
             {{"signal", signal_name(signal)}, {"status", status_slot_name(slot)}});
    }
  }
  for (const Signal signal : kSignals) {
    series(writer, kExportsAbandoned, figures.exports_abandoned[index(signal)],
           {{"signal", signal_name(signal)}});
  }
  writer.number(kRequestsActive, figures.requests_active, {});
  writer.number(kRequestsRefused, figures.requests_refused, {});
  for (const Signal signal : kSignals) {
    series(writer, kRecordsStored, figures.records_stored[index(signal)],
           {{"signal", signal_name(signal)}});
  }
  for (const StoreMethod method : kStoreMethods) {
    // Runs over plain numbers because StoreOutcome names only 0, 17 and 18; the cast also yields
    // the unnamed values 1 to 16, which stand for gRPC codes.
    for (std::size_t outcome = 0; outcome < kStoreOutcomeCount; ++outcome) {
      series(writer, kStoreCalls, figures.store_calls[index(method)][outcome],
             {{"method", store_method_name(method)},
              {"outcome", store_outcome_name(static_cast<StoreOutcome>(outcome))}});
    }
  }
  for (const StoreMethod method : kStoreMethods) {
    series(writer, kStoreRetries, figures.store_retries[index(method)],
           {{"method", store_method_name(method)}});
  }
  for (const StoreMethod method : kStoreMethods) {
    const DurationHistogram& durations = figures.store_durations[index(method)];
    // Tests the number of calls, not the summed time: a call measured at 0 ns lands in the first
    // bucket and adds nothing to the sum, yet still has to show.
    if (durations.count() != 0)
      writer.histogram(kStoreDuration, durations, {{"method", store_method_name(method)}});
  }
  // The reasons are listed by hand here, so a new TokenExchangeReason must be added to this list
  // too, or its count is never written.
  for (const TokenExchangeReason reason :
       {TokenExchangeReason::empty, TokenExchangeReason::expired}) {
    series(writer, kTokenExchanges, figures.token_exchanges[index(reason)],
           {{"reason", token_exchange_reason_name(reason)}});
  }
  // The OTLP/gRPC listener's exports; only once it has counted one (it is off by default).
  for (const Signal signal : kSignals) {
    // There is no slot for other codes: grpc_export_answered ignores any number outside 0 to 16.
    for (std::size_t code = 0; code < kGrpcCodeCount; ++code) {
      series(writer, kGrpcExportsAnswered, figures.grpc_exports_answered[index(signal)][code],
             {{"signal", signal_name(signal)}, {"code", grpc_code_name(static_cast<int>(code))}});
    }
  }
  for (const Signal signal : kSignals) {
    series(writer, kGrpcExportsAbandoned, figures.grpc_exports_abandoned[index(signal)],
           {{"signal", signal_name(signal)}});
  }
  // The spool's figures, only when one is configured: without it every walk is as it was.
  if (figures.spool.enabled) {
    const SpoolFigures& spool = figures.spool;
    writer.number(kSpoolBytes, spool.bytes, {});
    writer.number(kSpoolObjects, spool.objects, {});
    // Whole seconds, rounded down: an entry appended 2,900,000,000 ns ago gives 2. Zero stands for
    // an empty spool, and an append time later than now also gives 0, since the unsigned
    // subtraction would otherwise wrap to a huge age.
    const std::uint64_t age_seconds =
        spool.oldest_unix_nanos == 0 || spool.oldest_unix_nanos > now_unix_nanos
            ? 0
            : (now_unix_nanos - spool.oldest_unix_nanos) / 1'000'000'000;
    writer.number(kSpoolOldestAge, age_seconds, {});
    writer.number(kSpoolAppends, spool.appends, {});
    writer.number(kSpoolDrained, spool.drained, {});
    writer.number(kSpoolCorrupt, spool.corrupt_entries, {});
  }
}

}  // namespace tarn::telemetry
