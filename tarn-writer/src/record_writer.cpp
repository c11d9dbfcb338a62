// The record writer: metric points in bulk groups, span and log records one object at a time.
#include "tarn/record_writer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tarn/telemetry.hpp"

namespace tarn {
namespace asio = boost::asio;

namespace {

// Requests with more points than this are written from encoded batches.
constexpr std::size_t kCompactAbovePoints = 1024;
// A request of at most this many points whose records take at most this many bytes together is
// converted in one pass and held until written.
constexpr std::size_t kConvertAtOnceMaxPoints = 1024;
constexpr std::size_t kConvertAtOnceMaxBytes = 2 * 1024 * 1024;

// The points of one batch, converted on their own.
Result<std::vector<MetricPoint>> points_of(const MetricBatch& batch) {
  return normalize_metric_batches(std::vector<MetricBatch>{batch});
}

// Writes the records one object at a time, in order; the next starts only when the previous is
// stored. A record whose JSON is longer than 262144 bytes fails with the error `too_large`. Each
// record's text is released once its object holds it; each stored one is counted for `signal`.
template <class Record>
asio::awaitable<Result<void>> write_each(std::shared_ptr<DrevonSink> sink,
                                         std::vector<Record> records,
                                         std::string (*encode)(const Record&),
                                         std::string (*object_key)(const Record&),
                                         std::string too_large, telemetry::Signal signal) {
  for (Record& record : records) {
    std::string json = encode(record);
    if (json.size() > kMaxRecordBytes)
      co_return fail(too_large);
    std::string key = object_key(record);
    std::string().swap(record.json);
    Result<void> written = co_await write_object(sink, std::move(key), std::move(json));
    if (!written)
      co_return written;
    telemetry::process().records_stored(signal, 1);
  }
  co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                   std::vector<MetricBatch> batches,
                                                   std::uint64_t max_batch_points,
                                                   std::uint64_t max_batch_bytes) {
  if (max_batch_points == 0 || max_batch_bytes == 0)
    co_return fail("write batch limits must be positive");
  // Every conversion failure is answered before anything is written. A request of more than one
  // batch is converted whole at once when its records are small enough to be held together (the
  // usual case: each point is converted and hashed once). Otherwise a first pass checks every
  // point and keeps nothing (nor hashes anything), and the batches are converted one at a time,
  // so that at most one batch's points are held at any time (each point carries its own resource
  // and scope text, many times the size of its share of the request).
  std::optional<std::vector<MetricPoint>> converted;
  if (batches.size() > 1) {
    std::size_t points = 0;
    for (const MetricBatch& batch : batches)
      points += point_count(batch);
    if (points <= kConvertAtOnceMaxPoints) {
      Result<std::optional<std::vector<MetricPoint>>> all =
          normalize_metric_batches_within(batches, kConvertAtOnceMaxBytes);
      if (!all)
        co_return unexpected(std::move(all).error());
      converted = std::move(*all);
    }
    if (converted) {
      batches.clear();  // the points hold everything written from them
    } else {
      if (Result<void> checked = check_metric_batches(batches); !checked)
        co_return checked;
      // A large request is written from the batches' encodings, which take about a quarter of
      // the memory of their decoded copies: one batch at a time is decoded again.
      if (points > kCompactAbovePoints)
        compact_metric_batches(batches);
    }
  }

  const std::uint64_t max_objects = std::min(max_batch_points, kMaxGroupObjects);
  const std::uint64_t max_record_bytes = std::min<std::uint64_t>(max_batch_bytes, kMaxRecordBytes);
  std::vector<StoredObject> group;
  std::uint64_t group_bytes = 0;
  // The points come in runs: the whole request's when it was converted at once, else each batch's.
  const std::size_t runs = converted ? 1 : batches.size();
  for (std::size_t run = 0; run < runs; ++run) {
    std::vector<MetricPoint> points;
    if (converted) {
      points = std::move(*converted);
    } else {
      Result<std::vector<MetricPoint>> converted_batch = points_of(batches[run]);
      if (!converted_batch)
        co_return unexpected(std::move(converted_batch).error());
      batches[run] = MetricBatch{};  // its points now hold everything written from it
      points = std::move(*converted_batch);
    }
    for (MetricPoint& point : points) {
      Result<std::string> key = metric_object_key(point);
      Result<std::string> json = encode_metric_point(std::move(point));
      if (!json)
        co_return unexpected(std::move(json).error());
      const std::uint64_t length = json->size();
      if (length > max_record_bytes)
        co_return fail("metric point exceeds byte limit");
      if (!group.empty() &&
          (group.size() >= max_objects || group_bytes + length > max_batch_bytes)) {
        const std::uint64_t count = group.size();
        Result<void> written = co_await bulk_write(sink, std::move(group));
        if (!written)
          co_return written;
        telemetry::process().records_stored(telemetry::Signal::metrics, count);
        group.clear();
        group_bytes = 0;
      }
      if (!key)
        co_return unexpected(std::move(key).error());
      group.push_back(StoredObject{std::move(*key), std::move(*json)});
      group_bytes += length;
    }
  }
  if (!group.empty()) {
    const std::uint64_t count = group.size();
    Result<void> written = co_await bulk_write(sink, std::move(group));
    if (written)
      telemetry::process().records_stored(telemetry::Signal::metrics, count);
    co_return written;
  }
  co_return ok();
}

asio::awaitable<Result<void>> write_spans(std::shared_ptr<DrevonSink> sink,
                                          std::vector<SpanRecord> records) {
  return write_each<SpanRecord>(std::move(sink), std::move(records), &encode_span, &span_object_key,
                                "span too large", telemetry::Signal::traces);
}

asio::awaitable<Result<void>> write_log_entries(std::shared_ptr<DrevonSink> sink,
                                                std::vector<LogEntry> entries) {
  return write_each<LogEntry>(std::move(sink), std::move(entries), &encode_log_entry,
                              &log_object_key, "log record too large", telemetry::Signal::logs);
}

}  // namespace tarn
