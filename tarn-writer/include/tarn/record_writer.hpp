// The record writer: turns the records of one export (or of one host observation) into stored
// objects and has the store connection (tarn/drevon.hpp) write them. The export handlers and the
// host task write through it alike.
//
//   write_metric_batches   metric points in bulk groups, one BulkWrite call per group, the
//                          groups one after another
//   write_spans            span records, one object at a time through the put sequence, in order
//   write_log_entries      log records, likewise
//
// A write succeeds only when the store has accepted every object it was given. Nothing is rolled
// back after a failure: what was stored before it stays stored, and because object keys derive
// from the records' content, the identical request rewrites the same objects. The writer keeps
// no state between calls and takes no lock of its own; any number of writes may run at once on
// the one connection.
//
// Every record the store accepted is counted in the process figures (tarn/telemetry.hpp), by
// signal: metric points (host observations included), spans, log records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarn/drevon.hpp"
#include "tarn/error.hpp"
#include "tarn/metrics.hpp"
#include "tarn/signals.hpp"

namespace tarn {

// Most objects in one bulk write group, whatever max_batch_points allows.
inline constexpr std::uint64_t kMaxGroupObjects = 100;

// Converts the batches of one request into metric-point records and writes them, in record
// order, in groups of at most min(max_batch_points, 100) objects and max_batch_bytes body bytes,
// one group after the other. Failures: "write batch limits must be positive" (either limit 0,
// checked first, even for no batches), the errors of normalize_metric_batches,
// encode_metric_point and metric_object_key, "metric point exceeds byte limit" (a record longer
// than min(max_batch_bytes, 262144)), and the first failed bulk_write. Every conversion failure
// comes before anything is written; groups written before a write failure stay written. No
// points: no store call.
boost::asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                          std::vector<MetricBatch> batches,
                                                          std::uint64_t max_batch_points,
                                                          std::uint64_t max_batch_bytes);

// Writes each span record as one object (encode_span under span_object_key) with write_object,
// in order; the next starts only when the previous is stored. A record whose JSON is longer than
// 262144 bytes fails with "span too large" when its turn comes. The first failure ends the
// writing. No records: no store call.
boost::asio::awaitable<Result<void>> write_spans(std::shared_ptr<DrevonSink> sink,
                                                 std::vector<SpanRecord> records);

// The same for log records (encode_log_entry under log_object_key); the oversized record's
// failure is "log record too large".
boost::asio::awaitable<Result<void>> write_log_entries(std::shared_ptr<DrevonSink> sink,
                                                       std::vector<LogEntry> entries);

}  // namespace tarn
