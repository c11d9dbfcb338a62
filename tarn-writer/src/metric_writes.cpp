// Metric-point writes: a request's batches converted into records and written in bulk groups.
#include <optional>
#include <string>
#include <utility>

#include "destination.hpp"
#include "tarn/record_writer.hpp"

namespace tarn {
namespace asio = boost::asio;
using writer::Destination;
using writer::WriteGroup;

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

std::size_t point_total(const std::vector<MetricBatch>& batches) {
  std::size_t points = 0;
  for (const MetricBatch& batch : batches)
    points += point_count(batch);
  return points;
}

}  // namespace

void compact_large_metric_request(std::vector<MetricBatch>& batches) {
  if (batches.size() > 1 && point_total(batches) > kCompactAbovePoints)
    compact_metric_batches(batches);
}

asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                   std::vector<MetricBatch> batches,
                                                   std::uint64_t max_batch_points,
                                                   std::uint64_t max_batch_bytes,
                                                   std::shared_ptr<SpoolRoute> route) {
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
    const std::size_t points = point_total(batches);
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

  const std::uint64_t max_record_bytes = std::min<std::uint64_t>(max_batch_bytes, kMaxRecordBytes);
  Destination out(std::move(sink), std::move(route), Signal::metrics);
  WriteGroup group(std::min(max_batch_points, kMaxGroupObjects), max_batch_bytes);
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
      if (group.full_for(length)) {
        if (Result<void> written = co_await group.write(out); !written)
          co_return written;
      }
      if (!key)
        co_return unexpected(std::move(key).error());
      group.add(StoredObject{std::move(*key), std::move(*json)});
    }
  }
  if (!group.empty()) {
    if (Result<void> written = co_await group.write(out); !written)
      co_return written;
  }
  co_return co_await out.finish();
}

asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                   std::vector<MetricBatch> batches,
                                                   std::uint64_t max_batch_points,
                                                   std::uint64_t max_batch_bytes) {
  return write_metric_batches(std::move(sink), std::move(batches), max_batch_points,
                              max_batch_bytes, nullptr);
}

}  // namespace tarn
