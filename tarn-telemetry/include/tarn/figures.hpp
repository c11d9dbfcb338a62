// The collector's own figures by name: what each is called, its unit, its kind and what it
// counts, and the one walk over a snapshot that every writer of them follows. The host tick turns
// the walk into metric points (tarn/host/collector_metrics.hpp); the Prometheus scrape into its
// text (tarn/prometheus.hpp). A figure is added here once and both show it.
//
// In the walk's order; a series with attributes appears once it has counted something, the
// others always (the spool's only when a spool is open):
//   tarn.collector.exports.answered          {request}   sum        signal, status
//   tarn.collector.exports.abandoned         {request}   sum        signal
//   tarn.collector.requests.active           {request}   gauge
//   tarn.collector.requests.refused          {request}   sum
//   tarn.collector.records.stored            {record}    sum        signal
//   tarn.collector.store.calls               {call}      sum        method, outcome
//   tarn.collector.store.retries             {retry}     sum        method
//   tarn.collector.store.duration            s           histogram  method
//   tarn.collector.store.token_exchanges     {exchange}  sum        reason
//   tarn.collector.grpc.exports.answered     {request}   sum        signal, code
//   tarn.collector.grpc.exports.abandoned    {request}   sum        signal
//   tarn.collector.spool.bytes               By          gauge
//   tarn.collector.spool.objects             {object}    gauge
//   tarn.collector.spool.oldest_age          s           gauge
//   tarn.collector.spool.appends             {append}    sum
//   tarn.collector.spool.drained             {object}    sum
//   tarn.collector.spool.corrupt             {entry}     sum
// Every sum is cumulative and monotonic from the process start; the histogram has the bounds of
// kDurationBoundsSeconds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "tarn/telemetry.hpp"

namespace tarn::telemetry {

enum class FigureKind : std::uint8_t { sum, gauge, histogram };

struct Figure {
  std::string_view name;  // the OpenTelemetry metric name
  std::string_view unit;  // UCUM, as OpenTelemetry writes it: "s", "By", "{request}"
  FigureKind kind;
  std::string_view help;  // one line: what it counts
};

// A series' attributes, as (key, value) pairs in their order.
using FigureAttributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// What a writer of the figures is given, figure by figure, series by series, in the walk's order.
class FigureWriter {
 public:
  virtual ~FigureWriter() = default;
  // A sum or a gauge.
  virtual void number(const Figure& figure, std::uint64_t value, FigureAttributes attributes) = 0;
  // The store call duration histogram of one series (never empty).
  virtual void histogram(const Figure& figure, const DurationHistogram& durations,
                         FigureAttributes attributes) = 0;
};

// Walks every figure of `figures`; the spool's oldest age is taken at `now_unix_nanos`.
void write_figures(const Snapshot& figures, std::uint64_t now_unix_nanos, FigureWriter& writer);

}  // namespace tarn::telemetry
