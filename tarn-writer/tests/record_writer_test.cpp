// The record writer against the development store: metric points grouped into bulk writes, and
// span and log records written one object at a time, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "store_fixture.hpp"
#include "tarn/record_writer.hpp"
#include "tarn/telemetry.hpp"

namespace tarn {
namespace {

using namespace tarn::testing;
using namespace boost::asio::experimental::awaitable_operators;
namespace otlp = opentelemetry::proto::metrics::v1;

constexpr std::uint64_t kPointTime = 1700000000123456789ULL;

// `count` gauge points of one metric; every record has the same JSON length, `padding` bytes
// of it in a string attribute.
std::vector<MetricBatch> gauge_batches(int count, std::uint64_t max_batch_points = 256,
                                       std::size_t padding = 0) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  otlp::Metric* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("queue.depth");
  for (int i = 0; i < count; ++i) {
    otlp::NumberDataPoint* point = metric->mutable_gauge()->add_data_points();
    point->set_time_unix_nano(kPointTime);
    point->set_as_int(1000 + i % 9000);  // four digits: equal lengths
    auto* attribute = point->add_attributes();
    attribute->set_key("worker");
    attribute->mutable_value()->set_int_value(10000 + i);  // five digits for up to 90000 points
    if (padding > 0) {
      auto* padded = point->add_attributes();
      padded->set_key("padding");
      padded->mutable_value()->set_string_value(std::string(padding, 'p'));
    }
  }
  auto batches =
      split_metric_batches(request.resource_metrics(), "node-1", max_batch_points, 262144);
  EXPECT_TRUE(batches) << batches.error().text();
  return batches ? std::move(*batches) : std::vector<MetricBatch>{};
}

// What normalization makes of the batches: key -> JSON, and the records in order.
std::vector<StoredObject> expected_objects(const std::vector<MetricBatch>& batches) {
  std::vector<StoredObject> objects;
  auto points = normalize_metric_batches(batches);
  EXPECT_TRUE(points) << points.error().text();
  if (!points)
    return objects;
  for (const MetricPoint& point : *points)
    objects.push_back(StoredObject{*metric_object_key(point), *encode_metric_point(point)});
  return objects;
}

class RecordWriterTest : public StoreFixture {};

// -- write_metric_batches ------------------------------------------------------------------

TEST_F(RecordWriterTest, ZeroLimitsFailBeforeAnythingElseEvenWithoutBatches) {
  for (auto [points, bytes] : {std::pair<std::uint64_t, std::uint64_t>{0, 1024}, {256, 0}}) {
    EXPECT_EQ(failure_text(run(write_metric_batches(sink_, {}, points, bytes))),
              "write batch limits must be positive");
    EXPECT_EQ(failure_text(run(write_metric_batches(sink_, gauge_batches(3), points, bytes))),
              "write batch limits must be positive");
  }
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 0u);
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

TEST_F(RecordWriterTest, NoPointsMakeNoStoreCall) {
  EXPECT_TRUE(run(write_metric_batches(sink_, {}, 256, 262144)));
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 0u);
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

TEST_F(RecordWriterTest, GroupsHoldAtMostOneHundredObjectsAndStoreWhatNormalizationMade) {
  const auto batches = gauge_batches(250);
  const auto objects = expected_objects(batches);
  ASSERT_EQ(objects.size(), 250u);
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  EXPECT_EQ(bulk_group_sizes(), (std::vector<std::size_t>{100, 100, 50}));
  expect_stored(objects);

  // Every item as the store saw it, in record order.
  std::size_t n = 0;
  for (const auto& request : store_->bulk_write_requests()) {
    for (const auto& item : request.items()) {
      ASSERT_TRUE(item.has_write());
      const auto& write = item.write();
      EXPECT_EQ(write.object().tenant(), kTenant);
      EXPECT_EQ(write.object().bucket(), kBucket);
      EXPECT_EQ(write.object().key(), objects[n].key);
      EXPECT_EQ(write.body(), objects[n].body);
      EXPECT_EQ(write.content_type(), "application/json");
      EXPECT_EQ(write.write_mode(), 1);
      EXPECT_TRUE(write.field_4().empty());
      EXPECT_EQ(write.field_6(), 0);
      ++n;
    }
  }
  EXPECT_EQ(n, 250u);
  // Every call carried the bearer token of the one exchange.
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
  for (const auto& call : store_->calls()) {
    if (call.method == Method::BulkWrite) {
      ASSERT_TRUE(call.authorization);
      EXPECT_EQ(call.authorization->rfind("Bearer ", 0), 0u);
    }
  }
}

// A request large enough to be held encoded between its passes stores the same objects.
TEST_F(RecordWriterTest, LargeRequestsStoreWhatNormalizationMade) {
  const auto batches = gauge_batches(1500);
  const auto objects = expected_objects(batches);
  ASSERT_EQ(objects.size(), 1500u);
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  EXPECT_EQ(bulk_group_sizes(), std::vector<std::size_t>(15, 100));
  expect_stored(objects);
}

// A caller may compact a large request ahead (on the thread that cut it): only requests of more
// than 1,024 points are compacted, and a compacted request stores the same objects.
TEST_F(RecordWriterTest, RequestsCompactedAheadStoreWhatNormalizationMade) {
  struct Case {
    int points;
    bool compacted;
  };
  for (const Case c : {Case{1024, false}, Case{1025, true}, Case{1500, true}}) {
    SCOPED_TRACE(c.points);
    store_->clear_records();
    auto batches = gauge_batches(c.points);
    const auto objects = expected_objects(batches);
    compact_large_metric_request(batches);
    for (const MetricBatch& batch : batches)
      EXPECT_EQ(batch.metric == nullptr, c.compacted);
    ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
    expect_stored(objects);
  }
}

// A request of few points whose records are too large to be held together (2.6 MB) is checked
// first and converted one batch at a time; it stores the same objects.
TEST_F(RecordWriterTest, RecordsTooLargeTogetherStoreWhatNormalizationMade) {
  const auto batches = gauge_batches(40, 256, 65536);
  ASSERT_EQ(batches.size(), 27u);
  const auto objects = expected_objects(batches);
  ASSERT_EQ(objects.size(), 40u);
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  expect_stored(objects);
}

TEST_F(RecordWriterTest, SmallPointLimitCutsGroups) {
  ASSERT_TRUE(run(write_metric_batches(sink_, gauge_batches(7), 3, 262144)));
  EXPECT_EQ(bulk_group_sizes(), (std::vector<std::size_t>{3, 3, 1}));
}

TEST_F(RecordWriterTest, ByteBoundsOfGroupsAndRecords) {
  const auto batches = gauge_batches(5);
  const auto objects = expected_objects(batches);
  const std::uint64_t length = objects[0].body.size();
  for (const auto& object : objects)
    ASSERT_EQ(object.body.size(), length);

  struct Case {
    std::uint64_t max_batch_bytes;
    std::vector<std::size_t> groups;  // empty: the write fails
  };
  const Case cases[] = {
      {2 * length, {2, 2, 1}},            // a group whose total reaches the bound exactly takes it
      {2 * length - 1, {1, 1, 1, 1, 1}},  // one byte less starts a new group
      {length, {1, 1, 1, 1, 1}},          // a record exactly as long as the bound is written
      {length - 1, {}},                   // one byte longer than the bound is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_batch_bytes);
    store_->clear_records();
    const Result<void> result = run(write_metric_batches(sink_, batches, 256, c.max_batch_bytes));
    if (c.groups.empty()) {
      EXPECT_EQ(failure_text(result), "metric point exceeds byte limit");
      EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
    } else {
      EXPECT_TRUE(result) << failure_text(result);
    }
    EXPECT_EQ(bulk_group_sizes(), c.groups);
  }
}

TEST_F(RecordWriterTest, ConversionFailureWritesNothing) {
  struct Case {
    int points;
    std::uint64_t split_points;  // points per batch
    std::size_t padding;
    std::size_t batches;
  };
  const Case cases[] = {
      {150, 256, 0, 1},
      {250, 40, 0, 7},    // six good batches would fill two groups before the last one is reached
      {1500, 256, 0, 6},  // large enough to be written from the batches' encodings
      {40, 256, 65536, 27},  // records too large together to be converted at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.points << " points in batches of " << c.split_points
                                      << ", padding " << c.padding);
    store_->clear_records();
    auto batches = gauge_batches(c.points, c.split_points, c.padding);
    ASSERT_EQ(batches.size(), c.batches);
    // The last point has no timestamp: the whole conversion fails before any group is written.
    auto metric = std::make_shared<otlp::Metric>(*batches.back().metric);
    auto* points = metric->mutable_gauge()->mutable_data_points();
    points->Mutable(points->size() - 1)->set_time_unix_nano(0);
    batches.back().metric = metric;
    const Result<void> result = run(write_metric_batches(sink_, batches, 256, 262144));
    EXPECT_EQ(failure_text(result), "metric point requires a timestamp");
    EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
    EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 0u);
    EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
  }
}

TEST_F(RecordWriterTest, BatchesAreGroupedAsOneRunOfPoints) {
  struct Case {
    int points;
    std::uint64_t split_points;  // points per batch
    std::uint64_t max_batch_points;
    std::vector<std::size_t> groups;
  };
  const Case cases[] = {
      {250, 40, 256, {100, 100, 50}},  // groups cross batch boundaries
      {7, 2, 3, {3, 3, 1}},
      {5, 1, 256, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.points << " points in batches of " << c.split_points);
    store_->clear_records();
    const auto batches = gauge_batches(c.points, c.split_points);
    ASSERT_GT(batches.size(), 1u);
    const auto objects = expected_objects(batches);
    ASSERT_TRUE(run(write_metric_batches(sink_, batches, c.max_batch_points, 262144)));
    EXPECT_EQ(bulk_group_sizes(), c.groups);
    // Every item as the store saw it, in record order, and stored as sent.
    std::size_t n = 0;
    for (const auto& request : store_->bulk_write_requests()) {
      for (const auto& item : request.items()) {
        ASSERT_LT(n, objects.size());
        EXPECT_EQ(item.write().object().key(), objects[n].key);
        EXPECT_EQ(item.write().body(), objects[n].body);
        EXPECT_EQ(store_->read_object(kTenant, kBucket, objects[n].key), objects[n].body);
        ++n;
      }
    }
    EXPECT_EQ(n, objects.size());
  }
}

TEST_F(RecordWriterTest, FailedGroupLeavesEarlierGroupsStoredAndARepeatRewritesTheSameKeys) {
  const auto batches = gauge_batches(250);
  const auto objects = expected_objects(batches);
  const auto stored_points = [] {
    return telemetry::process().snapshot().records_stored[telemetry::index(Signal::metrics)];
  };
  const std::uint64_t stored_before = stored_points();
  // Once the first group is stored, the store refuses every further write for good.
  on_call_end_ = [this](Method method, StatusCode code) {
    if (method == Method::BulkWrite && code == StatusCode::OK)
      store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways,
                        StatusCode::FAILED_PRECONDITION);
  };
  const Result<void> failed = run(write_metric_batches(sink_, batches, 256, 262144));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failure_category_of(failed.error()), "backend_failure");
  EXPECT_EQ(bulk_group_sizes(), (std::vector<std::size_t>{100, 100}));
  expect_stored(std::vector<StoredObject>(objects.begin(), objects.begin() + 100));
  EXPECT_EQ(stored_points() - stored_before, 100u);  // only what the store accepted counts

  // The identical request, once the store is well again, writes the same keys; so does a repeat.
  on_call_end_ = nullptr;
  store_->clear_faults();
  store_->clear_records();
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  EXPECT_EQ(bulk_group_sizes(), (std::vector<std::size_t>{100, 100, 50, 100, 100, 50}));
  expect_stored(objects);
  EXPECT_EQ(stored_points() - stored_before, 600u);
}

// -- write_spans and write_log_entries -----------------------------------------------------------

// The records of a request as the walk builds them; none when it fails.
template <class Record>
std::vector<Record> built(Result<std::vector<Record>> records) {
  EXPECT_TRUE(records) << records.error().text();
  return records ? std::move(*records) : std::vector<Record>{};
}

// `count` spans of one scope, each with its own identifiers and end time.
std::vector<SpanRecord> span_records(int count) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (int i = 1; i <= count; ++i) {
    auto* span = scope->add_spans();
    span->set_trace_id(std::string(15, '\x07') + static_cast<char>(i));
    span->set_span_id(std::string(7, '\x09') + static_cast<char>(i));
    span->set_start_time_unix_nano(kPointTime);
    span->set_end_time_unix_nano(kPointTime + static_cast<std::uint64_t>(i));
  }
  return built(normalize_spans(request.resource_spans(), "node-1"));
}

// `count` log records of one scope, each with its own body text.
std::vector<LogEntry> log_entries(int count) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* scope = request.add_resource_logs()->add_scope_logs();
  for (int i = 1; i <= count; ++i) {
    auto* log = scope->add_log_records();
    log->set_time_unix_nano(kPointTime);
    log->mutable_body()->set_string_value("line " + std::to_string(i));
  }
  return built(normalize_logs(request.resource_logs(), "node-1"));
}

// One signal for the typed tests below: its records, their stored form and their writer.
template <class Record>
struct SignalCase {
  std::vector<Record> (*records)(int count);
  std::string (*encode)(const Record&);
  std::string (*object_key)(const Record&);
  asio::awaitable<Result<void>> (*write)(std::shared_ptr<DrevonSink>, std::vector<Record>,
                                         SpanLogWriting);
  std::string_view too_large;  // the failure of a record longer than 262144 bytes
  Signal counted_as;
};

SignalCase<SpanRecord> signal_of(const SpanRecord*) {
  return {&span_records, &encode_span,     &span_object_key,
          &write_spans,  "span too large", Signal::traces};
}
SignalCase<LogEntry> signal_of(const LogEntry*) {
  return {&log_entries,       &encode_log_entry,      &log_object_key,
          &write_log_entries, "log record too large", Signal::logs};
}

template <class Record>
class OneObjectAtATime : public StoreFixture {
 protected:
  const SignalCase<Record> signal_ = signal_of(static_cast<const Record*>(nullptr));

  std::vector<StoredObject> objects_of(const std::vector<Record>& records) const {
    std::vector<StoredObject> objects;
    for (const Record& record : records)
      objects.push_back({signal_.object_key(record), signal_.encode(record)});
    return objects;
  }

  // Writes the records to their end.
  Result<void> write(std::vector<Record> records, SpanLogWriting how = {}) {
    return run(signal_.write(sink_, std::move(records), how));
  }

  std::uint64_t stored_count() const {
    return telemetry::process().snapshot().records_stored[telemetry::index(signal_.counted_as)];
  }

  // The keys of the put sequences the store saw, in order.
  std::vector<std::string> started_keys() const {
    std::vector<std::string> keys;
    for (const auto& start : store_->start_put_requests())
      keys.push_back(start.object().key());
    return keys;
  }

  static std::vector<std::string> keys_of(const std::vector<StoredObject>& objects) {
    std::vector<std::string> keys;
    for (const StoredObject& object : objects)
      keys.push_back(object.key);
    return keys;
  }
};

using Records = ::testing::Types<SpanRecord, LogEntry>;
TYPED_TEST_SUITE(OneObjectAtATime, Records);

TYPED_TEST(OneObjectAtATime, EachRecordIsOnePutSequenceInOrder) {
  const auto records = this->signal_.records(5);
  const auto objects = this->objects_of(records);
  ASSERT_TRUE(this->write(records));
  EXPECT_EQ(this->started_keys(), this->keys_of(objects));
  this->expect_stored(objects);
  EXPECT_EQ(this->store_->call_count(Method::BulkWrite), 0u);
}

TYPED_TEST(OneObjectAtATime, NoRecordsMakeNoStoreCall) {
  EXPECT_TRUE(this->write({}));
  EXPECT_EQ(this->store_->call_count(Method::ExchangeClientCredentials), 0u);
  EXPECT_EQ(this->store_->call_count(Method::StartPut), 0u);
}

TYPED_TEST(OneObjectAtATime, FirstFailureEndsTheWritingAndEarlierRecordsStayStored) {
  const auto records = this->signal_.records(5);
  const auto objects = this->objects_of(records);
  const std::uint64_t stored_before = this->stored_count();
  // The third object cannot be written: once two are stored, the store refuses for good.
  auto stored = std::make_shared<std::atomic<int>>(0);
  this->on_call_end_ = [this, stored](Method method, StatusCode code) {
    if (method == Method::PutEnd && code == StatusCode::OK && ++*stored == 2)
      this->store_->fail_next(Method::StartPut, devstore::DevStore::kAlways,
                              StatusCode::FAILED_PRECONDITION);
  };
  const Result<void> result = this->write(records);
  ASSERT_FALSE(result);
  EXPECT_EQ(failure_category_of(result.error()), "backend_failure");
  EXPECT_EQ(this->started_keys(), this->keys_of({objects[0], objects[1], objects[2]}));
  this->expect_stored({objects[0], objects[1]});
  EXPECT_EQ(this->stored_count() - stored_before, 2u);
}

TYPED_TEST(OneObjectAtATime, OversizedRecordFailsWhenItsTurnComes) {
  struct Case {
    std::size_t length;  // of the second record's text
    bool fails;
  };
  // The refused length first: the store keeps what a case wrote.
  for (const Case& c : {Case{kMaxRecordBytes + 1, true}, Case{kMaxRecordBytes, false}}) {
    SCOPED_TRACE(c.length);
    auto records = this->signal_.records(3);
    records[1].json = std::string(c.length, ' ');
    const auto objects = this->objects_of(records);
    const Result<void> result = this->write(records);
    if (!c.fails) {
      EXPECT_TRUE(result) << failure_text(result);
      this->expect_stored(objects);
      continue;
    }
    EXPECT_EQ(failure_text(result), this->signal_.too_large);
    EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
    this->expect_stored({objects[0]});
  }
}

// -- The opt-in ways: concurrent put sequences and bulk groups
// -------------------------------------

SpanLogWriting in_bulk(std::uint64_t max_batch_points = 256,
                       std::uint64_t max_batch_bytes = 262144) {
  return SpanLogWriting{.mode = SpanLogWriting::Mode::bulk,
                        .max_batch_points = max_batch_points,
                        .max_batch_bytes = max_batch_bytes};
}

SpanLogWriting puts_at_once(std::uint64_t concurrency) {
  return SpanLogWriting{.mode = SpanLogWriting::Mode::put, .put_concurrency = concurrency};
}

std::string describe(const SpanLogWriting& how) {
  if (how.mode == SpanLogWriting::Mode::bulk) {
    return "bulk, " + std::to_string(how.max_batch_points) + " records, " +
           std::to_string(how.max_batch_bytes) + " bytes";
  }
  return "put x" + std::to_string(how.put_concurrency);
}

template <class Record>
class WaysOfWriting : public OneObjectAtATime<Record> {
 protected:
  // Forgets what the store holds and what it saw, so that each case starts from nothing.
  void forget_stored() {
    std::filesystem::remove_all(this->root_.path() / "store" / kTenant / kBucket);
    this->store_->clear_records();
  }

  // The methods of the calls that wrote objects, in the order they ended.
  std::vector<Method> writes() const {
    std::vector<Method> methods;
    for (const auto& call : this->store_->calls()) {
      if (call.method == Method::BulkWrite || call.method == Method::PutEnd)
        methods.push_back(call.method);
    }
    return methods;
  }
};

TYPED_TEST_SUITE(WaysOfWriting, Records);

TYPED_TEST(WaysOfWriting, EveryWayStoresTheSameObjects) {
  const auto records = this->signal_.records(7);
  const auto objects = this->objects_of(records);
  for (const SpanLogWriting& how :
       {SpanLogWriting{}, puts_at_once(3), puts_at_once(16), in_bulk(), in_bulk(3)}) {
    SCOPED_TRACE(describe(how));
    this->forget_stored();
    const std::uint64_t stored_before = this->stored_count();
    ASSERT_TRUE(this->write(records, how));
    this->expect_stored(objects);
    EXPECT_EQ(this->stored_count() - stored_before, 7u);
    if (how.mode == SpanLogWriting::Mode::bulk) {
      EXPECT_EQ(this->store_->call_count(Method::StartPut), 0u);
      EXPECT_EQ(this->store_->call_count(Method::BulkWrite), how.max_batch_points == 3 ? 3u : 1u);
      // Every item as the store saw it, in record order.
      std::size_t n = 0;
      for (const auto& request : this->store_->bulk_write_requests()) {
        for (const auto& item : request.items()) {
          ASSERT_LT(n, objects.size());
          EXPECT_EQ(item.write().object().key(), objects[n].key);
          EXPECT_EQ(item.write().body(), objects[n].body);
          EXPECT_EQ(item.write().content_type(), "application/json");
          EXPECT_EQ(item.write().write_mode(), 1);
          ++n;
        }
      }
      EXPECT_EQ(n, objects.size());
    } else {
      EXPECT_EQ(this->store_->call_count(Method::BulkWrite), 0u);
      EXPECT_EQ(this->store_->call_count(Method::PutEnd), 7u);
    }
  }
}

TYPED_TEST(WaysOfWriting, BulkGroupBoundaries) {
  const auto records = this->signal_.records(5);
  const std::uint64_t length = this->signal_.encode(records[0]).size();
  for (const auto& record : records)
    ASSERT_EQ(this->signal_.encode(record).size(), length);

  struct Case {
    std::string name;
    std::uint64_t max_batch_points;
    std::uint64_t max_batch_bytes;
    std::size_t long_record_length;  // of the third record; 0 leaves it as it is
    std::vector<std::size_t> groups;
    std::vector<Method> writes;  // the writes in the order they ended
    bool fails;
  };
  using enum Method;
  const Case cases[] = {
      {"by count", 2, 262144, 0, {2, 2, 1}, {BulkWrite, BulkWrite, BulkWrite}, false},
      {"by count, one group", 256, 262144, 0, {5}, {BulkWrite}, false},
      {"bytes reach the bound exactly",
       256,
       2 * length,
       0,
       {2, 2, 1},
       {BulkWrite, BulkWrite, BulkWrite},
       false},
      {"one byte less",
       256,
       2 * length - 1,
       0,
       {1, 1, 1, 1, 1},
       {BulkWrite, BulkWrite, BulkWrite, BulkWrite, BulkWrite},
       false},
      {"a record as long as the bound joins a group",
       256,
       2 * length,
       2 * length,
       {2, 1, 2},
       {BulkWrite, BulkWrite, BulkWrite},
       false},
      {"a record over the bound goes alone through the put sequence",
       256,
       2 * length,
       2 * length + 1,
       {2, 2},
       {BulkWrite, PutEnd, BulkWrite},
       false},
      {"the longest record goes alone",
       256,
       2 * length,
       kMaxRecordBytes,
       {2, 2},
       {BulkWrite, PutEnd, BulkWrite},
       false},
      // The group the record would have joined is not written.
      {"a record too long for any write fails in its turn",
       1,
       262144,
       kMaxRecordBytes + 1,
       {1},
       {BulkWrite},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->forget_stored();
    auto these = records;
    if (c.long_record_length > 0)
      these[2].json = std::string(c.long_record_length, ' ');
    const auto objects = this->objects_of(these);
    const Result<void> result = this->write(these, in_bulk(c.max_batch_points, c.max_batch_bytes));
    EXPECT_EQ(this->bulk_group_sizes(), c.groups);
    EXPECT_EQ(this->writes(), c.writes);
    if (c.fails) {
      EXPECT_EQ(failure_text(result), this->signal_.too_large);
      EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
      this->expect_stored({objects[0]});
    } else {
      EXPECT_TRUE(result) << failure_text(result);
      this->expect_stored(objects);
    }
  }
}

TYPED_TEST(WaysOfWriting, BulkItemNotStoredFailsTheWriteAndTheRepeatStoresEverythingOnce) {
  const auto records = this->signal_.records(5);
  const auto objects = this->objects_of(records);
  struct Case {
    std::string name;
    devstore::BulkWriteAnswer answer;
    std::string failure;
  };
  const Case cases[] = {
      {"a failed item",
       [](const drevon::v1::BulkWriteRequest&) {
         return devstore::craft_bulk_response({{0, devstore::OutcomeShape::Receipt},
                                               {1, devstore::OutcomeShape::Failure},
                                               {2, devstore::OutcomeShape::Receipt}});
       },
       "Drevon rejected a metric point; export must be retried"},
      {"a missing outcome",
       [](const drevon::v1::BulkWriteRequest&) {
         return devstore::craft_bulk_response(
             {{0, devstore::OutcomeShape::Receipt}, {1, devstore::OutcomeShape::Receipt}});
       },
       "Drevon bulk response is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->forget_stored();
    const std::uint64_t stored_before = this->stored_count();
    // The first group (three records) is stored but its answer does not say so for every item.
    this->store_->answer_next_bulk_write(c.answer, 1, /*store_items=*/true);
    const Result<void> failed = this->write(records, in_bulk(3));
    EXPECT_EQ(failure_text(failed), c.failure);
    EXPECT_EQ(this->bulk_group_sizes(), (std::vector<std::size_t>{3}));  // no further group
    EXPECT_EQ(this->stored_count(), stored_before);

    ASSERT_TRUE(this->write(records, in_bulk(3)));
    this->expect_stored(objects);  // every key once, with its bytes
    EXPECT_EQ(this->stored_count() - stored_before, 5u);
  }
}

TYPED_TEST(WaysOfWriting, ConcurrentPutsStayWithinTheirBound) {
  // Each Put is held a little, so that the sequences of one write overlap.
  this->store_->set_delay(Method::Put, std::chrono::milliseconds(20));
  struct Case {
    std::uint64_t concurrency;
    int records;
    std::size_t most;  // the most sequences that may be pending at once
  };
  for (const Case& c : {Case{1, 6, 1}, Case{4, 12, 4}, Case{16, 5, 5}}) {
    SCOPED_TRACE(c.concurrency);
    this->forget_stored();
    const auto records = this->signal_.records(c.records);
    ASSERT_TRUE(this->write(records, puts_at_once(c.concurrency)));
    this->expect_stored(this->objects_of(records));
    EXPECT_LE(this->store_->peak_pending_put_count(), c.most);
    if (c.most > 1)
      EXPECT_GT(this->store_->peak_pending_put_count(), 1u);
  }
}

TYPED_TEST(WaysOfWriting, FailureAmongConcurrentPutsStopsNewStarts) {
  constexpr int kRecords = 24;
  constexpr std::uint64_t kConcurrency = 4;
  const auto records = this->signal_.records(kRecords);
  const auto objects = this->objects_of(records);
  const std::uint64_t stored_before = this->stored_count();
  // Once six objects are stored, the store refuses every further start for good.
  auto stored = std::make_shared<std::atomic<int>>(0);
  this->on_call_end_ = [this, stored](Method method, StatusCode code) {
    if (method == Method::PutEnd && code == StatusCode::OK && ++*stored == 6)
      this->store_->fail_next(Method::StartPut, devstore::DevStore::kAlways,
                              StatusCode::FAILED_PRECONDITION);
  };
  const Result<void> result = this->write(records, puts_at_once(kConcurrency));
  this->on_call_end_ = nullptr;
  ASSERT_FALSE(result);
  EXPECT_EQ(failure_category_of(result.error()), "backend_failure");
  // Those running when the first start failed finished; each writer started at most one more.
  const std::size_t completed = this->store_->list_keys(kTenant, kBucket).size();
  EXPECT_GE(completed, 6u);
  EXPECT_LE(completed, 6u + kConcurrency - 1);
  EXPECT_LE(this->store_->call_count(Method::StartPut), completed + kConcurrency);
  EXPECT_EQ(this->stored_count() - stored_before, completed);
  for (const std::string& key : this->store_->list_keys(kTenant, kBucket)) {
    const auto at = std::find_if(objects.begin(), objects.end(),
                                 [&](const StoredObject& object) { return object.key == key; });
    ASSERT_NE(at, objects.end()) << key;
    EXPECT_EQ(this->store_->read_object(kTenant, kBucket, key), at->body);
  }
}

TYPED_TEST(WaysOfWriting, CancelledWriteEndsEveryPutAndStartsNoMore) {
  this->store_->hang(Method::Put);
  const auto records = this->signal_.records(10);
  auto write = this->signal_.write(this->sink_, records, puts_at_once(4));
  // The write is cancelled once the store holds a Put of each of the four sequences (at most
  // 10 s, however slow the machine).
  const auto cancel_when_held = [this]() -> asio::awaitable<void> {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && this->store_->hanging_calls(Method::Put) < 4; ++i) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
  };
  const auto race = [&]() -> asio::awaitable<Result<void>> {
    auto ended = co_await (std::move(write) || cancel_when_held());
    co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : ok();
  };
  const auto started = std::chrono::steady_clock::now();
  this->run(race());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(this->store_->wait_for_hanging(Method::Put, 0, std::chrono::seconds(5)));
  EXPECT_EQ(this->store_->call_count(Method::StartPut), 4u);
  EXPECT_TRUE(this->store_->list_keys(kTenant, kBucket).empty());
}

TYPED_TEST(WaysOfWriting, ZeroLimitsFailBeforeAnythingIsWritten) {
  const auto records = this->signal_.records(2);
  for (const SpanLogWriting& how : {puts_at_once(0), in_bulk(0), in_bulk(256, 0)}) {
    SCOPED_TRACE(describe(how));
    EXPECT_EQ(failure_text(this->write(records, how)), "write batch limits must be positive");
  }
  EXPECT_EQ(this->store_->call_count(Method::ExchangeClientCredentials), 0u);
}

}  // namespace
}  // namespace tarn
