// Writing through the spool against the development store: which store failures send a
// request's objects to the spool and which keep their failure, spooling at once (no retries, a
// bound on a store that does not answer), the route as a circuit breaker, and the drainer
// bringing everything to the store byte for byte, several groups at once, through its faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "store_fixture.hpp"
#include "tarn/drainer.hpp"
#include "tarn/record_writer.hpp"
#include "tarn/telemetry.hpp"

namespace tarn {
namespace {

using namespace tarn::testing;
// One timestamp, in nanoseconds since the Unix epoch, is shared by the points, spans and log
// records built below. Records of a kind therefore differ by attribute, id or body and not by
// start time.
constexpr std::uint64_t kTime = 1700000000123456789ULL;

// Builds one gauge metric with `count` points at the same time. The worker attribute sets the
// points apart: for a count of 3 the values are 1000 to 1002 and the workers 10000 to 10002. The
// same count gives the same points again.
std::vector<MetricBatch> gauge_batches(int count) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("queue.depth");
  for (int i = 0; i < count; ++i) {
    auto* point = metric->mutable_gauge()->add_data_points();
    point->set_time_unix_nano(kTime);
    point->set_as_int(1000 + i);
    auto* attribute = point->add_attributes();
    attribute->set_key("worker");
    attribute->mutable_value()->set_int_value(10000 + i);
  }
  auto batches = split_metric_batches(request.resource_metrics(), "node-1", 256, 262144);
  // EXPECT and not ASSERT, because ASSERT needs a void function. The error text is evaluated only
  // when the check fails, so reading it after a success is no concern. A failed split then yields
  // an empty list.
  EXPECT_TRUE(batches) << batches.error().text();
  return batches ? std::move(*batches) : std::vector<MetricBatch>{};
}

// Works out the keys and bodies that a metrics write should leave behind, in point order, with the
// library's own normalizing and encoding. The tests thus check which way the objects go and that
// their bytes survive, not the encoding itself.
std::vector<StoredObject> metric_objects(const std::vector<MetricBatch>& batches) {
  std::vector<StoredObject> objects;
  auto points = normalize_metric_batches(batches);
  EXPECT_TRUE(points) << points.error().text();
  if (!points)
    return objects;
  for (const MetricPoint& point : *points)
    objects.push_back(StoredObject{*metric_object_key(point), *encode_metric_point(point)});
  return objects;
}

// Span and trace ids are a fixed filler followed by one byte holding i, giving the 16 and 8 bytes
// that trace and span ids have. One byte keeps the ids distinct for up to 255 spans. Two calls
// with the same count give the same spans, so requests built from them share their object keys.
std::vector<SpanRecord> span_records(int count) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (int i = 1; i <= count; ++i) {
    auto* span = scope->add_spans();
    span->set_trace_id(std::string(15, '\x07') + static_cast<char>(i));
    span->set_span_id(std::string(7, '\x09') + static_cast<char>(i));
    span->set_start_time_unix_nano(kTime);
    span->set_end_time_unix_nano(kTime + static_cast<std::uint64_t>(i));
  }
  return normalize_spans(request.resource_spans(), "node-1").value();
}

std::vector<LogEntry> log_entries(int count) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* scope = request.add_resource_logs()->add_scope_logs();
  for (int i = 1; i <= count; ++i) {
    auto* log = scope->add_log_records();
    log->set_time_unix_nano(kTime);
    log->mutable_body()->set_string_value("line " + std::to_string(i));
  }
  return normalize_logs(request.resource_logs(), "node-1").value();
}

// One request of one signal: what it stores, and the write that stores it.
struct Request {
  Signal signal;
  // What the write should leave in the store or the spool, in the order of the records. Tests
  // compare against it, and some rely on that order to tell which objects were written first.
  std::vector<StoredObject> objects;
  // Starts the write with the given sink and route. It holds its own copy of the records, so a
  // test can call it more than once on the same request.
  std::function<asio::awaitable<Result<void>>(std::shared_ptr<DrevonSink>,
                                              std::shared_ptr<SpoolRoute>)>
      write;
};

// Sets the two fields the tests vary and leaves the others of SpanLogWriting at their defaults.
SpanLogWriting writing(SpanLogWriting::Mode mode, std::uint64_t concurrency = 1) {
  SpanLogWriting how;
  how.mode = mode;
  how.put_concurrency = concurrency;
  return how;
}

// The expected objects are computed from the same batches that the write sends. The 100 passed to
// the writer is the group size: 250 points go out as groups of 100, 100 and 50.
Request metrics_request(int count) {
  std::vector<MetricBatch> batches = gauge_batches(count);
  Request r{Signal::metrics, metric_objects(batches), {}};
  r.write = [batches](std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route) {
    return write_metric_batches(std::move(sink), batches, 100, 262144, std::move(route));
  };
  return r;
}

// Keys and bodies are made record by record, whichever mode `how` names. A put and a bulk request
// of the same count therefore expect identical objects.
Request spans_request(int count, SpanLogWriting how) {
  std::vector<SpanRecord> records = span_records(count);
  Request r{Signal::traces, {}, {}};
  for (const SpanRecord& record : records)
    r.objects.push_back(StoredObject{span_object_key(record), encode_span(record)});
  r.write = [records, how](std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route) {
    return write_spans(std::move(sink), records, how, std::move(route));
  };
  return r;
}

Request logs_request(int count, SpanLogWriting how) {
  std::vector<LogEntry> records = log_entries(count);
  Request r{Signal::logs, {}, {}};
  for (const LogEntry& record : records)
    r.objects.push_back(StoredObject{log_object_key(record), encode_log_entry(record)});
  r.write = [records, how](std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route) {
    return write_log_entries(std::move(sink), records, how, std::move(route));
  };
  return r;
}

// Six requests covering bulk metrics, spans by put (in sequence and four at once) and in bulk, and
// logs by put and in bulk. Together they hold 250 + 5 x 30 = 400 objects but at most 310 distinct
// keys, since the spans come three times and the log records twice.
std::vector<Request> one_request_of_each_way() {
  return {metrics_request(250),
          spans_request(30, writing(SpanLogWriting::Mode::put)),
          spans_request(30, writing(SpanLogWriting::Mode::put, 4)),
          spans_request(30, writing(SpanLogWriting::Mode::bulk)),
          logs_request(30, writing(SpanLogWriting::Mode::put)),
          logs_request(30, writing(SpanLogWriting::Mode::bulk))};
}

class SpoolWritesTest : public StoreFixture {
 protected:
  // The base fixture goes first, as the tests need its store and sink beside the route opened
  // here.
  void SetUp() override {
    StoreFixture::SetUp();
    open_spool(1ull << 30, true);
  }

  // Opens the spool in the test's directory with a new route over it. A second call lets go of the
  // fixture's old route before the same directory is opened again. `store_reached` is the state
  // the route starts in: with false, writes go straight to the spool.
  void open_spool(std::uint64_t max_bytes, bool store_reached) {
    route_.reset();
    SpoolOptions options;
    options.directory = (spool_root_ / "spool").string();
    options.max_bytes = max_bytes;
    // The hook holds the shared pointer and looks up the function at each call. A test can
    // therefore replace `*spool_fault_` while the spool is open, and the next disk call follows
    // the new behaviour.
    options.fault = [fault = spool_fault_](SpoolCall call) { return (*fault)(call); };
    auto spool = Spool::open(options);
    ASSERT_TRUE(spool) << spool.error().text();
    route_ = std::make_shared<SpoolRoute>(std::make_shared<SpoolWorker>(std::move(*spool)),
                                          store_reached);
  }

  // Runs one operation to its end on the fixture's io_context and hands back its result; an
  // exception thrown inside comes out of get(). The restart is needed because an earlier run()
  // that ran out of work leaves the context stopped, and a further run() would return at once.
  template <class T>
  T run_any(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(operation), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  // Reads what the spool holds without releasing it, so a test may look several times. The two
  // limits lie far above anything spooled here, which lets one read return the whole content. A
  // failed read is reported and gives an empty list.
  std::vector<SpoolEntry> spooled() {
    using Entries = std::vector<SpoolEntry>;
    // The route is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object and are lost with it.
    return run_any([](std::shared_ptr<SpoolRoute> route) -> asio::awaitable<Entries> {
      auto batch = co_await route->worker().read(100000, 1ull << 40);
      EXPECT_TRUE(batch);
      co_return batch ? std::move(batch->entries) : Entries{};
    }(route_));
  }

  // Releases everything in the spool.
  Result<void> empty_spool() {
    // Reads to the end, then releases up to the end of that batch. If the read fails, its error is
    // returned and nothing is released.
    return run([](std::shared_ptr<SpoolRoute> route) -> asio::awaitable<Result<void>> {
      auto batch = co_await route->worker().read(100000, 1ull << 40);
      if (!batch)
        co_return unexpected(std::move(batch).error());
      co_return co_await route->worker().release(batch->end);
    }(route_));
  }

  // Drops the token the sink holds, so that the next write has to exchange credentials again.
  // Without this a fault armed on the exchange might never be met.
  void forget_token() {
    run([](std::shared_ptr<DrevonSink> sink) -> asio::awaitable<Result<void>> {
      co_await invalidate_token(sink);
      co_return ok();
    }(sink_));
  }

  // The spool holds exactly `objects` (in any order: put sequences that run at once fail in
  // any order), each as `signal`.
  void expect_spooled(std::vector<StoredObject> objects, Signal signal) {
    // The size is checked first because the loop indexes both lists together. ASSERT leaves this
    // helper alone, so the calling test goes on after a mismatch. Sorting pairs the objects by
    // key, which needs the keys within one request to be distinct.
    std::vector<SpoolEntry> entries = spooled();
    ASSERT_EQ(entries.size(), objects.size());
    std::sort(objects.begin(), objects.end(),
              [](const StoredObject& a, const StoredObject& b) { return a.key < b.key; });
    std::sort(entries.begin(), entries.end(),
              [](const SpoolEntry& a, const SpoolEntry& b) { return a.object.key < b.object.key; });
    for (std::size_t i = 0; i < objects.size(); ++i) {
      EXPECT_EQ(entries[i].signal, signal);
      EXPECT_EQ(entries[i].object.key, objects[i].key);
      EXPECT_EQ(entries[i].object.body, objects[i].body);
    }
  }

  // Every request of each way spooled while the store refuses writes (UNAVAILABLE); all their
  // objects, each key once.
  std::vector<StoredObject> spool_one_request_of_each_way(std::uint64_t* spooled_count) {
    // Both write methods are refused, though the first failure already turns the route: the later
    // requests go straight to the spool. Clearing the faults at the end does not turn it back, so
    // a test that drains afterwards starts with the route still pointing at the spool.
    store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
    store_->fail_next(Method::StartPut, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
    // Objects with the same key collapse here, while `spooled_count` counts them again for each
    // request. With the six requests above the count is 400, and the returned list is shorter.
    std::map<std::string, std::string> unique;
    *spooled_count = 0;
    for (Request& request : one_request_of_each_way()) {
      EXPECT_TRUE(run(request.write(sink_, route_)));
      *spooled_count += request.objects.size();
      for (const StoredObject& object : request.objects)
        unique[object.key] = object.body;
    }
    store_->clear_faults();
    std::vector<StoredObject> objects;
    for (auto& [key, body] : unique)
      objects.push_back(StoredObject{key, body});
    return objects;
  }

  // Runs the drainer until the spool is empty (or `limit` passes), then stops it as the
  // service's shutdown does.
  void drain_until_empty(DrainSettings settings, std::chrono::milliseconds limit,
                         std::function<void()> meanwhile = nullptr) {
    // The drainer and a watcher share one strand, so the signal is emitted where the drainer runs
    // and the two never touch it at once. The watcher looks every 10 ms and calls `meanwhile`
    // after each wait. Locals captured by reference stay valid because io_.run() returns only when
    // both coroutines have ended.
    asio::cancellation_signal stop;
    auto strand = asio::make_strand(io_);
    asio::co_spawn(strand, drain_spool(sink_, route_, settings),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(strand);
          const auto give_up = std::chrono::steady_clock::now() + limit;
          while (route_->worker().holds_objects() && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
            if (meanwhile)
              meanwhile();
          }
          // Reached when the spool is empty and also when the limit has passed, so returning from
          // here does not prove that everything was drained. Callers check that themselves.
          stop.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io_.restart();
    io_.run();
  }

  // Counts the files whose name parses as that of a segment; anything else the spool keeps in its
  // directory is left out.
  std::size_t segment_files() const {
    std::size_t count = 0;
    for (const auto& item : std::filesystem::directory_iterator(spool_root_ / "spool"))
      count += segment_sequence(item.path().filename().string()) ? 1 : 0;
    return count;
  }

  // Pauses short enough for a test: 20 ms after the first failure, then 40 ms, whether the store
  // is away or not. With 64 entries a batch, 400 spooled objects take at least seven batches, so
  // draining has to carry on across them.
  static DrainSettings quick_drain() {
    DrainSettings settings;
    settings.first_pause = std::chrono::milliseconds(20);
    settings.away_pause = std::chrono::milliseconds(40);
    settings.longest_pause = std::chrono::milliseconds(40);
    settings.idle_wait = std::chrono::milliseconds(10);
    settings.batch_entries = 64;
    return settings;
  }

  // Declared before `route_` and so destroyed after it: the fixture lets go of the spool before
  // the directory it lives in.
  TempDir spool_root_;
  // What the spool's disk does with each call (0: it works); tests set it.
  std::shared_ptr<std::function<int(SpoolCall)>> spool_fault_ =
      std::make_shared<std::function<int(SpoolCall)>>([](SpoolCall) { return 0; });
  std::shared_ptr<SpoolRoute> route_;
};

// One failure the store can give, armed on each of `methods`, and where the objects should end up.
// `category` is compared only when the write is expected to fail, so the spooled cases leave it
// empty.
struct FaultCase {
  std::string name;
  std::vector<Method> methods;
  grpc::StatusCode code;
  bool spooled;
  std::string_view category;  // of the failure, when not spooled
};

TEST_F(SpoolWritesTest, FailuresThatMayPassGoToTheSpoolOthersKeepTheirFailure) {
  // Armed together because a request uses one or the other, depending on its signal and mode. Each
  // of the six ways then meets the fault.
  const std::vector<Method> writes = {Method::BulkWrite, Method::StartPut};
  const FaultCase cases[] = {
      {"store away", writes, grpc::StatusCode::UNAVAILABLE, true, ""},
      {"store deadline", writes, grpc::StatusCode::DEADLINE_EXCEEDED, true, ""},
      {"store under pressure", writes, grpc::StatusCode::RESOURCE_EXHAUSTED, true, ""},
      {"store shutting down cancels the call", writes, grpc::StatusCode::CANCELLED, true, ""},
      {"exchange cannot reach the store",
       {Method::ExchangeClientCredentials},
       grpc::StatusCode::UNAVAILABLE,
       true,
       ""},
      {"permission", writes, grpc::StatusCode::PERMISSION_DENIED, false, "permission"},
      {"credentials refused",
       {Method::ExchangeClientCredentials},
       grpc::StatusCode::UNAUTHENTICATED,
       false,
       "authentication"},
      {"refused for good", writes, grpc::StatusCode::INVALID_ARGUMENT, false, "invalid_request"},
      {"store fault", writes, grpc::StatusCode::INTERNAL, false, "backend_failure"},
  };
  // Nine faults times six ways make 54 writes. Each starts with no fault, no token and a route
  // that points at the store, since what one write leaves behind would change the result of the
  // next.
  for (const FaultCase& c : cases) {
    for (Request& request : one_request_of_each_way()) {
      SCOPED_TRACE(c.name + ", signal " + std::string(signal_name(request.signal)));
      store_->clear_faults();
      forget_token();
      route_->store_took_write(route_->mark());  // the store is there again for the next case
      for (Method method : c.methods)
        store_->fail_next(method, devstore::DevStore::kAlways, c.code);
      const Result<void> written = run(request.write(sink_, route_));
      store_->clear_faults();
      EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
      if (c.spooled) {
        ASSERT_TRUE(written) << written.error().text();
        expect_spooled(request.objects, request.signal);
        EXPECT_TRUE(route_->straight_to_spool());
      } else {
        // A lasting failure must reach the caller and must leave the route alone. The store did
        // answer, and turning the route for one refused request would divert the others too.
        ASSERT_FALSE(written);
        EXPECT_EQ(failure_category_of(written.error()), c.category);
        EXPECT_TRUE(spooled().empty());
        EXPECT_FALSE(route_->straight_to_spool());
      }
      ASSERT_TRUE(empty_spool());  // for the next case
    }
  }
}

TEST_F(SpoolWritesTest, AFailureThatMayPassIsSpooledAtOnceWithoutTheRetries) {
  for (Request& request : one_request_of_each_way()) {
    SCOPED_TRACE(signal_name(request.signal));
    // The request before this one turned the route. Without pointing it back at the store, this
    // write would make no store call, and the bound on calls below would hold without testing
    // anything.
    route_->store_took_write(route_->mark());
    // Resets the call counts, so that the limit of four applies to this request alone. Four is
    // reached by the way that runs four puts at once.
    store_->clear_records();
    store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
    store_->fail_next(Method::StartPut, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
    ASSERT_TRUE(run(request.write(sink_, route_)));
    // One store call (several at once with put_concurrency), then the spool: no retry.
    EXPECT_LE(store_->call_count(Method::BulkWrite) + store_->call_count(Method::StartPut), 4u);
    expect_spooled(request.objects, request.signal);
    ASSERT_TRUE(empty_spool());
  }
  store_->clear_faults();
}

TEST_F(SpoolWritesTest, AStoreThatDoesNotAnswerSendsTheWriteToTheSpoolAfterTheBound) {
  // One request of each signal and not all six ways, as each of them has to wait out the full
  // bound.
  for (Request request :
       {metrics_request(150), spans_request(5, writing(SpanLogWriting::Mode::put)),
        logs_request(5, writing(SpanLogWriting::Mode::bulk))}) {
    SCOPED_TRACE(signal_name(request.signal));
    route_->store_took_write(route_->mark());
    store_->clear_faults();
    store_->hang(Method::BulkWrite);
    store_->hang(Method::StartPut);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(request.write(sink_, route_)));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower limit shows that the store was given its time, and the upper one that the write
    // did not wait much longer. The three extra seconds leave room for a slow machine.
    EXPECT_GE(took, kSpoolAfter);
    EXPECT_LT(took, kSpoolAfter + std::chrono::seconds(3));
    expect_spooled(request.objects, request.signal);
    EXPECT_TRUE(route_->straight_to_spool());
    // The store call was cancelled and has ended: nothing of this write goes on in the store.
    EXPECT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 0, std::chrono::seconds(2)));
    EXPECT_TRUE(store_->wait_for_hanging(Method::StartPut, 0, std::chrono::seconds(2)));
    ASSERT_TRUE(empty_spool());
  }
  store_->clear_faults();
}

TEST_F(SpoolWritesTest, OnlyTheObjectsNotYetStoredGoToTheSpool) {
  Request request = metrics_request(250);  // groups of 100, 100, 50
  // The token is taken first: the first group's write must not run into the bound of a write
  // that goes unanswered while the credential exchange of a busy machine is still under way.
  ASSERT_TRUE(run([](std::shared_ptr<DrevonSink> sink) -> asio::awaitable<Result<void>> {
    Result<std::string> token = co_await current_token(std::move(sink));
    if (!token)
      co_return unexpected(std::move(token).error());
    co_return ok();
  }(sink_)));
  // The failure is armed when the first group's call ends with OK, so exactly that group is
  // stored. Groups two and three, 100 + 50 objects, must then be in the spool. The flag keeps
  // later calls from arming it again.
  bool first = true;
  on_call_end_ = [&](Method method, StatusCode code) {
    if (method == Method::BulkWrite && code == StatusCode::OK && first) {
      first = false;
      store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
    }
  };
  ASSERT_TRUE(run(request.write(sink_, route_)));
  // The hook refers to the local `first`, so it is removed before the test returns.
  on_call_end_ = nullptr;
  store_->clear_faults();
  const std::vector<StoredObject> stored(request.objects.begin(), request.objects.begin() + 100);
  expect_stored(stored);
  expect_spooled(std::vector<StoredObject>(request.objects.begin() + 100, request.objects.end()),
                 Signal::metrics);
}

TEST_F(SpoolWritesTest, TheRouteIsACircuitBreakerClosedAgainByTheFirstStoreWriteThatSucceeds) {
  // Three log records turn the route and are spooled; the twenty metric points that follow bring
  // the spool to 23 objects.
  Request earlier = logs_request(3, writing(SpanLogWriting::Mode::put));
  store_->fail_next(Method::StartPut, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
  ASSERT_TRUE(run(earlier.write(sink_, route_)));
  store_->clear_faults();
  // The store is back, but nothing has told the route yet: straight to the spool.
  const std::size_t calls = store_->call_count(Method::BulkWrite);
  Request later = metrics_request(20);
  ASSERT_TRUE(run(later.write(sink_, route_)));
  EXPECT_EQ(store_->call_count(Method::BulkWrite), calls);
  EXPECT_EQ(spooled().size(), 23u);
  // A write that began before the failure and is answered late (the store took it before it
  // went away) says nothing of the store now.
  const std::uint64_t before_the_failure = route_->mark();
  // The mark was taken before this call, which makes it older than the latest failure. A success
  // reported with it must not turn the route back.
  route_->store_away();
  route_->store_took_write(before_the_failure);
  EXPECT_TRUE(route_->straight_to_spool());
  // A store write that began since succeeds (the drainer's): writes go to the store again, while
  // the backlog is still in the spool.
  route_->store_took_write(route_->mark());
  Request direct = metrics_request(30);
  ASSERT_TRUE(run(direct.write(sink_, route_)));
  EXPECT_GT(store_->call_count(Method::BulkWrite), calls);
  expect_stored(direct.objects);
  // Still 23: the direct write neither added to the backlog nor released any of it.
  EXPECT_EQ(spooled().size(), 23u);
}

TEST_F(SpoolWritesTest, AStoreNotReachedAtStartSendsWritesToTheSpool) {
  open_spool(1ull << 30, false);
  Request request = spans_request(5, writing(SpanLogWriting::Mode::put));
  ASSERT_TRUE(run(request.write(sink_, route_)));
  // No call at all, not even a failed one: the route starts out pointing at the spool, so the
  // first write does not try the store.
  EXPECT_EQ(store_->call_count(Method::StartPut), 0u);
  expect_spooled(request.objects, Signal::traces);
}

TEST_F(SpoolWritesTest, AFullSpoolFailsTheWriteAndKeepsWhatItHeld) {
  open_spool(4000, true);
  store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
  // After a store failure: the store's failure is what the request reports.
  Request large = metrics_request(200);
  Result<void> written = run(large.write(sink_, route_));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), kSpoolFullText);
  EXPECT_EQ(failure_category_of(written.error()), "backend_unavailable");
  // A request is spooled whole or not at all. The 200 objects do not fit, and none of them may
  // stay behind, as the caller was told that the write failed.
  EXPECT_TRUE(spooled().empty());

  Request small = metrics_request(2);
  ASSERT_TRUE(run(small.write(sink_, route_)));
  // Straight to the spool (the store is away): the store was not asked.
  written = run(large.write(sink_, route_));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), kSpoolFullText);
  // The text is the same as before but the category differs. This time no store call was made, so
  // there is no store failure to report and the spool's own error decides.
  EXPECT_EQ(failure_category_of(written.error()), "transport_or_encoding");
  expect_spooled(small.objects, Signal::metrics);
}

TEST_F(SpoolWritesTest, TheDrainerStoresEverythingInOrderInBulkGroupsThenRemovesTheSegments) {
  std::uint64_t spooled_count = 0;
  const std::vector<StoredObject> all = spool_one_request_of_each_way(&spooled_count);
  // The store stays away for the first writes and comes back during the pauses.
  store_->fail_next(Method::BulkWrite, 6, StatusCode::UNAVAILABLE);
  const std::size_t puts_before = store_->call_count(Method::StartPut);
  // The telemetry belongs to the process and may already count other tests, so only the difference
  // is compared.
  const std::uint64_t drained_before = telemetry::process().snapshot().spool.drained;
  DrainSettings settings = quick_drain();
  settings.how = writing(SpanLogWriting::Mode::put, 2);  // not the drain's way: bulk groups
  drain_until_empty(settings, std::chrono::seconds(30));

  EXPECT_FALSE(route_->worker().holds_objects());
  // Keys repeat across the requests (the same spans twice): the store holds each once.
  expect_stored(all);
  // Counts spooled entries and not distinct keys: an object spooled by three requests is drained
  // three times.
  EXPECT_EQ(telemetry::process().snapshot().spool.drained - drained_before, spooled_count);
  // Spans and log records too went in bulk groups; the store took writes again.
  EXPECT_EQ(store_->call_count(Method::StartPut), puts_before);
  EXPECT_FALSE(route_->straight_to_spool());
  EXPECT_EQ(segment_files(), 0u);
}

TEST_F(SpoolWritesTest, TheDrainerWritesSeveralGroupsAtOnceAndReleasesOnlyWhatHasNoGapBefore) {
  timing_.write_limit = std::chrono::milliseconds(1500);
  start_store({});
  std::uint64_t spooled_count = 0;
  const std::vector<StoredObject> all = spool_one_request_of_each_way(&spooled_count);
  // One group's call hangs until its deadline; the three others are written meanwhile.
  store_->clear_records();
  store_->hang(Method::BulkWrite, 1);
  const std::uint64_t objects = route_->worker().spool().objects();
  std::vector<std::string> spool_order;
  for (const SpoolEntry& entry : spooled())
    spool_order.push_back(entry.object.key);
  // Both flags keep what any look has found: the first stays true once set, and the second stays
  // false after a single look that finds too much released.
  bool three_more = false;
  bool held_while_hanging = true;
  DrainSettings settings = quick_drain();
  // More than the 400 objects spooled, so the batch size does not stand in the way of several
  // groups being under way together.
  settings.batch_entries = 1000;
  drain_until_empty(settings, std::chrono::seconds(30), [&] {
    if (store_->hanging_calls(Method::BulkWrite) == 1) {
      if (store_->call_count(Method::BulkWrite) >= 4)
        three_more = true;
      // Whichever group's call hangs (the calls of several groups reach the store in any order),
      // nothing behind an entry the store does not hold yet is released. Released is read first:
      // what the store holds only grows.
      const std::uint64_t released = objects - route_->worker().spool().objects();
      const std::vector<std::string> keys = store_->list_keys(kTenant, kBucket);
      const std::set<std::string> stored(keys.begin(), keys.end());
      // Counts the entries from the front of the spool that the store already holds, up to the
      // first gap. Suppose entries 101 to 200 hang while the other 300 are stored: the count is
      // 100, so no more than 100 may have been released.
      std::size_t stored_ahead = 0;
      while (stored_ahead < spool_order.size() && stored.count(spool_order[stored_ahead]) != 0)
        ++stored_ahead;
      held_while_hanging = held_while_hanging && released <= stored_ahead;
    }
  });
  EXPECT_TRUE(three_more) << "the groups after the first were not written while it hung";
  EXPECT_TRUE(held_while_hanging) << "a group was released before the one ahead of it";
  expect_stored(all);
  EXPECT_EQ(segment_files(), 0u);
}

// A fault of the drainer's own work. `arm` gets the store, the spool's disk hook and the hook run
// at the end of a store call, and sets the ones it needs.
struct DrainFault {
  std::string name;
  // Arms the fault on the test's store or spool.
  std::function<void(devstore::DevStore&, std::function<int(SpoolCall)>&,
                     std::function<void(Method, StatusCode)>&)>
      arm;
};

TEST_F(SpoolWritesTest, TheDrainerGetsPastItsOwnFailuresWithoutLosingOrRecountingAnything) {
  const DrainFault faults[] = {
      {"a read fails",
       [](devstore::DevStore&, std::function<int(SpoolCall)>& spool,
          std::function<void(Method, StatusCode)>&) {
         // The counter is shared because the hook outlives `arm`. It is lowered only for reads,
         // thanks to the short-circuit: the first two fail with EIO, and later ones find it at
         // zero or below and work.
         auto left = std::make_shared<int>(2);
         spool = [left](SpoolCall call) {
           return call == SpoolCall::read && (*left)-- > 0 ? EIO : 0;
         };
       }},
      {"a write fails in the middle of a batch",
       [](devstore::DevStore& store, std::function<int(SpoolCall)>&,
          std::function<void(Method, StatusCode)>& on_end) {
         // The end of the second bulk call makes one later call fail, so some groups are already
         // stored when the failure comes. The count equals 2 just once, so the fault is armed
         // once.
         auto calls = std::make_shared<int>(0);
         on_end = [&store, calls](Method method, StatusCode) {
           if (method == Method::BulkWrite && ++*calls == 2)
             store.fail_next(Method::BulkWrite, 1, StatusCode::UNAVAILABLE);
         };
       }},
      {"a release fails",
       [](devstore::DevStore&, std::function<int(SpoolCall)>& spool,
          std::function<void(Method, StatusCode)>&) {
         // The first removal fails and the next succeeds. By then the objects are already in the
         // store, so this tests that a repeated release does not count them again.
         auto left = std::make_shared<int>(1);
         spool = [left](SpoolCall call) {
           return call == SpoolCall::remove && (*left)-- > 0 ? EIO : 0;
         };
       }},
  };
  for (const DrainFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    store_->clear_faults();
    route_->store_took_write(route_->mark());
    std::uint64_t spooled_count = 0;
    const std::vector<StoredObject> all = spool_one_request_of_each_way(&spooled_count);
    const std::uint64_t drained_before = telemetry::process().snapshot().spool.drained;
    // Armed after the spooling, so the failing reads and the counted store calls are the drainer's
    // and not those of the requests.
    fault.arm(*store_, *spool_fault_, on_call_end_);
    DrainSettings settings = quick_drain();
    settings.batch_entries = 100;
    drain_until_empty(settings, std::chrono::seconds(30));
    on_call_end_ = nullptr;
    *spool_fault_ = [](SpoolCall) { return 0; };
    EXPECT_FALSE(route_->worker().holds_objects());
    expect_stored(all);
    EXPECT_EQ(telemetry::process().snapshot().spool.drained - drained_before, spooled_count);
    EXPECT_EQ(segment_files(), 0u);
  }
}

TEST_F(SpoolWritesTest, AStoreWriteThatSucceedsEndsTheDrainersPause) {
  Request request = metrics_request(50);
  // Stays armed until the callback below clears it, so the drainer's first write fails as well and
  // sends it into the long pause.
  store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
  ASSERT_TRUE(run(request.write(sink_, route_)));
  DrainSettings settings = quick_drain();
  // Its first write fails, then it would pause for a minute.
  settings.first_pause = settings.away_pause = std::chrono::seconds(60);
  bool woken = false;
  const auto start = std::chrono::steady_clock::now();
  drain_until_empty(settings, std::chrono::seconds(20), [&] {
    // The request made the first call and the drainer the second. From then on the drainer has
    // tried once, and the store can come back.
    if (!woken && store_->call_count(Method::BulkWrite) >= 2) {
      store_->clear_faults();
      route_->store_took_write(route_->mark());  // as a live export's write would
      woken = true;
    }
  });
  // The pause is 60 seconds and the limit 20, so finishing earlier shows that the reported success
  // cut the pause short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  expect_stored(request.objects);
}

TEST_F(SpoolWritesTest,
       ARecordTheStoreRefusesIsTriedAgainAfterTheGrowingPauseWhateverLiveWritesDo) {
  Request request = metrics_request(50);
  store_->fail_next(Method::BulkWrite, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
  ASSERT_TRUE(run(request.write(sink_, route_)));
  store_->clear_faults();
  store_->clear_records();
  // Every drain write is refused (an item the store does not take), while live writes succeed
  // all the time.
  store_->answer_next_bulk_write(
      [](const drevon::v1::BulkWriteRequest& group) {
        // Gives a failed outcome for each item under its own index. The call itself is answered,
        // which makes this a refusal of the records and not an absent store.
        std::vector<devstore::CraftedOutcome> outcomes;
        for (int i = 0; i < group.items_size(); ++i)
          outcomes.push_back({static_cast<std::uint32_t>(i), devstore::OutcomeShape::Failure});
        return devstore::craft_bulk_response(outcomes);
      },
      devstore::DevStore::kAlways);
  DrainSettings settings = quick_drain();
  settings.first_pause = std::chrono::milliseconds(100);
  settings.longest_pause = std::chrono::milliseconds(400);
  // Reports a live success about every 10 ms. If these ended the pause, 1.5 seconds would see far
  // more tries; with the growing pause they fall near 0, 100, 300, 700, 1100 and 1500 ms.
  drain_until_empty(settings, std::chrono::milliseconds(1500),
                    [&] { route_->store_took_write(route_->mark()); });
  store_->clear_faults();
  // 100, 200, 400, 400 ms... : a handful of tries, not one after every live success.
  EXPECT_GE(store_->call_count(Method::BulkWrite), 2u);
  EXPECT_LE(store_->call_count(Method::BulkWrite), 8u);
  EXPECT_TRUE(route_->worker().holds_objects());
}

TEST(DrainPause, GrowsTwofoldToASecondWhileTheStoreIsAwayElseToThirty) {
  // The defaults start at 250 ms and double: 250 x 2^(failures - 1), cut at the cap. Away, the
  // fourth failure would give 2000 and gets 1000; otherwise the eighth would give 32000 and gets
  // 30000. At 60 failures the plain product no longer fits in 64 bits, so the cap has to apply
  // before it overflows.
  const DrainSettings settings;
  const std::tuple<unsigned, bool, int> cases[] = {
      {1, true, 250},  {2, true, 500},   {3, true, 1000},   {4, true, 1000},   {60, true, 1000},
      {1, false, 250}, {5, false, 4000}, {7, false, 16000}, {8, false, 30000}, {60, false, 30000},
  };
  for (const auto& [failures, away, millis] : cases)
    EXPECT_EQ(drain_pause(settings, failures, away).count(), millis) << failures << away;
}

TEST(KeepRunning, StartsATaskThatFailedAgainAfterThePauseAndStopsWhenCancelled) {
  asio::io_context io;
  asio::cancellation_signal stop;
  int starts = 0;
  int failures = 0;
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  std::optional<std::chrono::steady_clock::time_point> second_start;
  // The three starts end in three ways: by an exception, by returning early, and by cancellation
  // while waiting. The first two must lead to another start after the pause, the third must not.
  auto task = [&]() -> asio::awaitable<void> {
    ++starts;
    if (starts == 1)
      throw std::runtime_error("drainer fault");
    if (starts == 2) {
      second_start = std::chrono::steady_clock::now();
      co_return;  // ending before a cancellation is a failure too
    }
    // Stopped (as the shutdown does) while it waits.
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    // The emit was posted, so it runs once this coroutine is suspended in the wait, where the
    // cancellation can reach it. as_tuple turns the cancelled wait into an error code instead of
    // an exception, so the task then returns normally and is still not counted as a failure.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(io,
                 keep_running(
                     task,
                     [&] {
                       ++failures;
                       // Only the first failure's time is kept, because the check at the end
                       // measures the pause from there to the second start.
                       if (!first_failure)
                         first_failure = std::chrono::steady_clock::now();
                     },
                     std::chrono::milliseconds(100)),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  io.run();
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(failures, 2);  // the throw and the early end; not the cancellation
  ASSERT_TRUE(first_failure && second_start);
  EXPECT_GE(*second_start - *first_failure, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tarn
