// The record sink against the development store: bulk groups and their bounds, the retry policy,
// the per-attempt deadline, the checks of bulk answers, and single-object writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "drevon/devstore.hpp"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/drevon.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace devstore = drevon::devstore;
namespace otlp = opentelemetry::proto::metrics::v1;
using devstore::Method;
using grpc::StatusCode;

constexpr const char* kClientId = "collector-7";
constexpr const char* kSecret = "s3cret-value";
constexpr const char* kTenant = "acme";
constexpr const char* kBucket = "metrics";
constexpr std::uint64_t kPointTime = 1700000000123456789ULL;

// `count` gauge points of one metric; every record has the same JSON length.
std::vector<MetricBatch> gauge_batches(int count, std::uint64_t max_batch_points = 256) {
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

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override { start_store({}); }

  void start_store(std::function<void(devstore::Options&)> adjust) {
    devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = root_.path() / "store";
    options.client_id = kClientId;
    options.client_secret = kSecret;
    // Runs on the store's threads when a call ends, before the client sees the answer. Tests
    // set on_call_end_ only while no call is running.
    options.on_call_end = [this](Method method, StatusCode code) {
      if (on_call_end_)
        on_call_end_(method, code);
    };
    if (adjust)
      adjust(options);
    auto started = devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    store_ = std::move(*started);
    ClientConfig settings{"http://" + store_->address(), kTenant, kBucket, kClientId, kSecret};
    auto sink = connect(io_.get_executor(), std::move(settings), timing_);
    ASSERT_TRUE(sink) << sink.error().text();
    sink_ = std::move(*sink);
  }

  // Runs one sink operation to its end on a strand of the test's io_context.
  Result<void> run(asio::awaitable<Result<void>> operation) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(operation), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  std::vector<std::size_t> bulk_group_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& request : store_->bulk_write_requests())
      sizes.push_back(static_cast<std::size_t>(request.items_size()));
    return sizes;
  }

  std::vector<StatusCode> call_codes(Method method) const {
    std::vector<StatusCode> codes;
    for (const auto& call : store_->calls()) {
      if (call.method == method)
        codes.push_back(call.status);
    }
    return codes;
  }

  void expect_stored(const std::vector<StoredObject>& objects) const {
    std::vector<std::string> keys;
    for (const StoredObject& object : objects) {
      keys.push_back(object.key);
      EXPECT_EQ(store_->read_object(kTenant, kBucket, object.key), object.body) << object.key;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(store_->list_keys(kTenant, kBucket), keys);
  }

  testing::TempDir root_;
  asio::io_context io_;
  // Long enough for a group of 100 fsync'd objects; hang tests shorten it.
  DrevonTiming timing_{.write_limit = std::chrono::seconds(20),
                       .retry_pause = std::chrono::milliseconds(1)};
  std::function<void(Method, StatusCode)> on_call_end_;
  std::unique_ptr<devstore::DevStore> store_;
  std::shared_ptr<DrevonSink> sink_;
};

std::string failure_text(const Result<void>& result) {
  return result ? std::string("<success>") : result.error().text();
}

// -- write_metric_batches ------------------------------------------------------------------

TEST_F(SinkTest, ZeroLimitsFailBeforeAnythingElseEvenWithoutBatches) {
  for (auto [points, bytes] : {std::pair<std::uint64_t, std::uint64_t>{0, 1024}, {256, 0}}) {
    EXPECT_EQ(failure_text(run(write_metric_batches(sink_, {}, points, bytes))),
              "write batch limits must be positive");
    EXPECT_EQ(failure_text(run(write_metric_batches(sink_, gauge_batches(3), points, bytes))),
              "write batch limits must be positive");
  }
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 0u);
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

TEST_F(SinkTest, NoPointsMakeNoStoreCall) {
  EXPECT_TRUE(run(write_metric_batches(sink_, {}, 256, 262144)));
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 0u);
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

TEST_F(SinkTest, GroupsHoldAtMostOneHundredObjectsAndStoreWhatNormalizationMade) {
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

TEST_F(SinkTest, SmallPointLimitCutsGroups) {
  ASSERT_TRUE(run(write_metric_batches(sink_, gauge_batches(7), 3, 262144)));
  EXPECT_EQ(bulk_group_sizes(), (std::vector<std::size_t>{3, 3, 1}));
}

TEST_F(SinkTest, ByteBoundsOfGroupsAndRecords) {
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

TEST_F(SinkTest, ConversionFailureWritesNothing) {
  auto batches = gauge_batches(150);
  // The last point has no timestamp: the whole conversion fails before any group is written.
  auto metric = std::make_shared<otlp::Metric>(*batches.back().metric);
  auto* points = metric->mutable_gauge()->mutable_data_points();
  points->Mutable(points->size() - 1)->set_time_unix_nano(0);
  batches.back().metric = metric;
  const Result<void> result = run(write_metric_batches(sink_, batches, 256, 262144));
  EXPECT_EQ(failure_text(result), "metric point requires a timestamp");
  EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

TEST_F(SinkTest, BatchesAreGroupedAsOneRunOfPoints) {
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

TEST_F(SinkTest, ConversionFailureInTheLastBatchWritesNothing) {
  auto batches = gauge_batches(250, 40);
  ASSERT_EQ(batches.size(), 7u);
  // Six good batches would fill two groups before the last batch is reached.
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

TEST_F(SinkTest, FailedGroupLeavesEarlierGroupsStoredAndARepeatRewritesTheSameKeys) {
  const auto batches = gauge_batches(250);
  const auto objects = expected_objects(batches);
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

  // The identical request, once the store is well again, writes the same keys; so does a repeat.
  on_call_end_ = nullptr;
  store_->clear_faults();
  store_->clear_records();
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  ASSERT_TRUE(run(write_metric_batches(sink_, batches, 256, 262144)));
  EXPECT_EQ(bulk_group_sizes(), (std::vector<std::size_t>{100, 100, 50, 100, 100, 50}));
  expect_stored(objects);
}

// -- bulk_write: retries -------------------------------------------------------------------

TEST_F(SinkTest, RetryPolicyByStatusCode) {
  struct Case {
    StatusCode code;
    int failures;
    bool succeeds;
    std::size_t attempts;
    std::string_view category;  // of the failure
  };
  const Case cases[] = {
      {StatusCode::UNAVAILABLE, 3, true, 4, ""},
      {StatusCode::UNAVAILABLE, 4, false, 4, "backend_unavailable"},
      {StatusCode::DEADLINE_EXCEEDED, 4, false, 4, "backend_unavailable"},
      {StatusCode::ABORTED, 1, true, 2, ""},
      {StatusCode::RESOURCE_EXHAUSTED, 1, false, 1, "capacity_or_pressure"},
      {StatusCode::INVALID_ARGUMENT, 1, false, 1, "invalid_request"},
      {StatusCode::PERMISSION_DENIED, 1, false, 1, "permission"},
      {StatusCode::INTERNAL, 1, false, 1, "backend_failure"},
      {StatusCode::UNAUTHENTICATED, 4, false, 4, "authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " x" << c.failures);
    store_->clear_records();
    store_->fail_next(Method::BulkWrite, c.failures, c.code, "injected");
    const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}));
    std::vector<StatusCode> expected(std::min<std::size_t>(c.failures, c.attempts), c.code);
    if (c.succeeds)
      expected.push_back(StatusCode::OK);
    EXPECT_EQ(call_codes(Method::BulkWrite), expected);
    if (c.succeeds) {
      EXPECT_TRUE(result) << failure_text(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(failure_category_of(result.error()), c.category);
    const StoreStatus* status = result.error().find_store_status();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, static_cast<int>(c.code));
    EXPECT_EQ(status->message, "injected");
  }
  store_->clear_faults();
}

TEST_F(SinkTest, PausesDoubleBetweenAttempts) {
  // Pauses of 40, 80 and 160 ms: the write cannot end before their sum.
  timing_.retry_pause = std::chrono::milliseconds(40);
  start_store({});
  store_->fail_next(Method::BulkWrite, 3, StatusCode::UNAVAILABLE);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}})));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 4u);
}

TEST_F(SinkTest, UnauthenticatedForgetsTheTokenAndExchangesAgain) {
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}})));
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
  // The store stops accepting the cached token: the next write is refused once, exchanges the
  // credentials again and succeeds with the new token.
  store_->revoke_all_tokens();
  store_->clear_records();
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/2.json", "{}"}})));
  EXPECT_EQ(call_codes(Method::BulkWrite),
            (std::vector<StatusCode>{StatusCode::UNAUTHENTICATED, StatusCode::OK}));
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
  const auto calls = store_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, Method::BulkWrite);
  EXPECT_EQ(calls[1].method, Method::ExchangeClientCredentials);
  EXPECT_EQ(calls[2].method, Method::BulkWrite);
  EXPECT_NE(calls[0].authorization, calls[2].authorization);
}

TEST_F(SinkTest, TokenFailureIsReturnedAtOnce) {
  struct Case {
    StatusCode code;
    std::string_view category;
  };
  for (const Case& c : {Case{StatusCode::UNAVAILABLE, "backend_unavailable"},
                        Case{StatusCode::UNAUTHENTICATED, "authentication"}}) {
    store_->clear_records();
    store_->fail_next(Method::ExchangeClientCredentials, 1, c.code);
    const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(failure_category_of(result.error()), c.category);
    EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
    EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
  }
}

TEST_F(SinkTest, HangingStoreEndsEachAttemptAtTheDeadline) {
  timing_.write_limit = std::chrono::milliseconds(300);
  start_store({});
  store_->hang(Method::BulkWrite);
  const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}));
  ASSERT_FALSE(result);
  const StoreStatus* status = result.error().find_store_status();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(status->message, "Drevon bulk write deadline");
  EXPECT_EQ(failure_category_of(result.error()), "backend_unavailable");
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 4u);
  // Every abandoned call was cancelled: nothing is left hanging in the store.
  EXPECT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 0, std::chrono::seconds(1)));
}

TEST_F(SinkTest, WritesWaitingForTheStoreHoldNoLock) {
  // The first write hangs until its deadline; a second write meanwhile finishes on its own.
  timing_.write_limit = std::chrono::seconds(3);
  start_store({});
  store_->hang(Method::BulkWrite, 1);
  auto slow = asio::co_spawn(asio::make_strand(io_), bulk_write(sink_, {{"k/slow.json", "{}"}}),
                             asio::use_future);
  std::thread runner([this] { io_.run(); });
  ASSERT_TRUE(store_->wait_for_call_count(Method::BulkWrite, 1, std::chrono::seconds(2)));
  auto fast = asio::co_spawn(asio::make_strand(io_), bulk_write(sink_, {{"k/fast.json", "{}"}}),
                             asio::use_future);
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(fast.get());
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(store_->hanging_calls(Method::BulkWrite), 1u);
  runner.join();
  EXPECT_TRUE(slow.get());  // its second attempt went through
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 3u);
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
}

// -- bulk_write: answer checks ---------------------------------------------------------------

TEST_F(SinkTest, BulkAnswersAreCheckedAndNeverRetried) {
  using devstore::CraftedOutcome;
  using devstore::OutcomeShape;
  constexpr auto R = OutcomeShape::Receipt;
  struct Case {
    std::string_view name;
    std::vector<CraftedOutcome> outcomes;  // for three items
    std::string_view failure;              // empty: accepted
  };
  const Case cases[] = {
      {"in order", {{0, R}, {1, R}, {2, R}}, ""},
      {"reversed", {{2, R}, {1, R}, {0, R}}, ""},
      {"one short", {{0, R}, {1, R}}, "Drevon bulk response is incomplete"},
      {"short with a failure",
       {{0, OutcomeShape::Failure}, {1, R}},
       "Drevon bulk response is incomplete"},
      {"one extra", {{0, R}, {1, R}, {2, R}, {2, R}}, "Drevon bulk response is incomplete"},
      {"none", {}, "Drevon bulk response is incomplete"},
      {"repeated index",
       {{0, R}, {0, R}, {2, R}},
       "Drevon bulk response has invalid item identity"},
      {"index equal to the count",
       {{0, R}, {1, R}, {3, R}},
       "Drevon bulk response has invalid item identity"},
      {"failure outcome",
       {{0, R}, {1, OutcomeShape::Failure}, {2, R}},
       "Drevon rejected a metric point; export must be retried"},
      {"missing outcome",
       {{0, R}, {1, R}, {2, OutcomeShape::Empty}},
       "Drevon rejected a metric point; export must be retried"},
      {"identity before outcome",
       {{0, OutcomeShape::Empty}, {0, R}, {1, R}},
       "Drevon rejected a metric point; export must be retried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->clear_records();
    const auto outcomes = c.outcomes;
    store_->answer_next_bulk_write(
        [outcomes](const drevon::v1::BulkWriteRequest&) {
          return devstore::craft_bulk_response(outcomes);
        },
        1);
    const Result<void> result =
        run(bulk_write(sink_, {{"k/a.json", "{}"}, {"k/b.json", "{}"}, {"k/c.json", "{}"}}));
    EXPECT_EQ(store_->call_count(Method::BulkWrite), 1u);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << failure_text(result);
      continue;
    }
    EXPECT_EQ(failure_text(result), c.failure);
    EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
  }
}

TEST_F(SinkTest, EmptyGroupMakesNoCall) {
  EXPECT_TRUE(run(bulk_write(sink_, {})));
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

// -- write_object ---------------------------------------------------------------------------

TEST_F(SinkTest, WriteObjectRunsThePutSequenceWithTheWholeBody) {
  const std::string body = R"({"schema_version":2,"name":"span"})";
  ASSERT_TRUE(run(write_object(sink_, "trace/v2/a.json", body)));
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "trace/v2/a.json"), body);

  const auto starts = store_->start_put_requests();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].object().tenant(), kTenant);
  EXPECT_EQ(starts[0].object().bucket(), kBucket);
  EXPECT_EQ(starts[0].object().key(), "trace/v2/a.json");
  EXPECT_EQ(starts[0].content_type(), "application/json");
  EXPECT_EQ(starts[0].write_mode(), 1);
  EXPECT_EQ(starts[0].condition_case(), drevon::v1::StartPutRequest::kCase5);
  EXPECT_TRUE(starts[0].field_3().empty());
  EXPECT_EQ(starts[0].field_9(), 0);
  const auto streams = store_->put_streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_EQ(streams[0].size(), 1u);
  EXPECT_EQ(streams[0][0].data(), body);
  for (const auto& call : store_->calls()) {
    if (call.method != Method::ExchangeClientCredentials) {
      ASSERT_TRUE(call.authorization);
      EXPECT_EQ(call.authorization->rfind("Bearer ", 0), 0u);
    }
  }
}

TEST_F(SinkTest, WriteObjectRetriesFromStartPut) {
  struct Case {
    Method method;
    StatusCode code;
    int failures;
    bool succeeds;
    std::size_t start_puts;
    std::string_view category;
  };
  const Case cases[] = {
      {Method::PutEnd, StatusCode::UNAVAILABLE, 1, true, 2, ""},
      {Method::Put, StatusCode::ABORTED, 2, true, 3, ""},
      {Method::StartPut, StatusCode::UNAVAILABLE, 4, false, 4, "backend_unavailable"},
      {Method::Put, StatusCode::RESOURCE_EXHAUSTED, 1, false, 1, "capacity_or_pressure"},
      {Method::StartPut, StatusCode::PERMISSION_DENIED, 1, false, 1, "permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << devstore::method_name(c.method) << " " << c.code);
    store_->clear_records();
    store_->fail_next(c.method, c.failures, c.code);
    const Result<void> result = run(write_object(sink_, "logs/v2/x.json", "{\"a\":1}"));
    store_->clear_faults();
    EXPECT_EQ(store_->call_count(Method::StartPut), c.start_puts);
    if (c.succeeds) {
      EXPECT_TRUE(result) << failure_text(result);
      EXPECT_EQ(store_->read_object(kTenant, kBucket, "logs/v2/x.json"), "{\"a\":1}");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(failure_category_of(result.error()), c.category);
    }
  }
}

TEST_F(SinkTest, HangingPutEndsAtTheWriteDeadline) {
  timing_.write_limit = std::chrono::milliseconds(300);
  start_store({});
  store_->hang(Method::Put);
  const Result<void> result = run(write_object(sink_, "logs/v2/x.json", "{}"));
  ASSERT_FALSE(result);
  const StoreStatus* status = result.error().find_store_status();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(status->message, "Drevon write deadline");
  EXPECT_EQ(failure_category_of(result.error()), "backend_unavailable");
  EXPECT_EQ(store_->call_count(Method::StartPut), 4u);
  EXPECT_EQ(store_->call_count(Method::PutEnd), 0u);
}

// -- authorization value ---------------------------------------------------------------------

TEST(AuthorizationValue, ControlBytesOtherThanTabAreRefused) {
  EXPECT_TRUE(is_valid_metadata_value("Bearer abc.DEF-123_~+/="));
  EXPECT_TRUE(is_valid_metadata_value("Bearer a\tb"));
  EXPECT_TRUE(is_valid_metadata_value("Bearer "));
  EXPECT_TRUE(is_valid_metadata_value("Bearer \x7e"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer a\nb"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer a\rb"));
  EXPECT_FALSE(is_valid_metadata_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(is_valid_metadata_value("Bearer \x1f"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer \x7f"));
}

}  // namespace
}  // namespace tarn
