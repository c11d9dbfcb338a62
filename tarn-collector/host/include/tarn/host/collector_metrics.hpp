// The collector's own figures as metric points: appended to each host tick's request, after the
// host rows, in the same ResourceMetrics and ScopeMetrics. Shaped like the host rows (one Metric
// per point, double values, flags 0, string attributes, the tick time on every point);
// cumulative sums and histograms start at the process start, the gauge at 0.
//
// The figures, their names, units, kinds and order are those of tarn/figures.hpp.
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
