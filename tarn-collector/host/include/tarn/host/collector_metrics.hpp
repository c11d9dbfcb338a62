// The collector's own figures as metric points: appended to each host tick's request, after the
// host rows, in the same ResourceMetrics and ScopeMetrics. Shaped like the host rows (one Metric
// per point, double values, flags 0, string attributes, the tick time on every point);
// cumulative sums and histograms start at the process start, the gauge at 0.
//
// In order; a series with attributes appears from the first tick after its first count on,
// the others every tick:
//   tarn.collector.exports.answered   {request}  sum        "signal", "status"
//   tarn.collector.exports.abandoned  {request}  sum        "signal"
//   tarn.collector.requests.active    {request}  gauge
//   tarn.collector.requests.refused   {request}  sum
//   tarn.collector.records.stored     {record}   sum        "signal"
//   tarn.collector.store.calls        {call}     sum        "method", "outcome"
//   tarn.collector.store.retries      {retry}    sum        "method"
//   tarn.collector.store.duration     s          histogram  "method"
//   tarn.collector.store.token_exchanges {exchange} sum     "reason"
// Every sum is cumulative and monotonic; the histogram is cumulative with the fixed bounds of
// tarn/telemetry.hpp.
#pragma once

#include <cstdint>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/telemetry.hpp"

namespace tarn::host {

// Appends the figures to the last ScopeMetrics of the request's last ResourceMetrics (the host
// request has one of each); a request without one is left as it is. Pure.
void append_collector_metrics(
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request,
    const telemetry::Snapshot& figures, uint64_t time_unix_nano);

}  // namespace tarn::host
