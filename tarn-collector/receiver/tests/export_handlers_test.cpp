// The export handlers against the development store: what is stored, what is answered, and
// what is logged, for good requests, refused requests and store failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "captured_log.hpp"
#include "drevon/devstore.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/log.hpp"
#include "tarn/metrics.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/receiver.hpp"
#include "tarn/signal.hpp"
#include "tarn/signals.hpp"
#include "tarn/testing.hpp"

namespace tarn::receiver {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace devstore = drevon::devstore;
namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using devstore::Method;
using grpc::StatusCode;

// start() gives these credentials both to the store and to the client configuration, so the two
// sides agree. The tenant and bucket are likewise shared by the handlers' writes and by the checks
// that read the store back.
constexpr const char* kClientId = "collector-7";
constexpr const char* kSecret = "s3cret-value";
constexpr const char* kTenant = "acme";
constexpr const char* kBucket = "telemetry";
constexpr const char* kCollector = "node-1";
// Nanoseconds since the Unix epoch. Every generated record uses this one time, so time never tells
// two records apart; the builders vary another field instead.
constexpr std::uint64_t kTime = 1700000000123456789ULL;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// -- Requests --------------------------------------------------------------------------------

MetricsRequest metrics_request(int points) {
  // All points belong to one gauge and share name and time; only the value and the `worker`
  // attribute differ. Tests that count stored objects depend on that difference giving each point
  // its own key.
  MetricsRequest request;
  otlp_metrics::Metric* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("queue.depth");
  for (int i = 0; i < points; ++i) {
    otlp_metrics::NumberDataPoint* point = metric->mutable_gauge()->add_data_points();
    point->set_time_unix_nano(kTime);
    point->set_as_int(i);
    otlp_common::KeyValue* attribute = point->add_attributes();
    attribute->set_key("worker");
    attribute->mutable_value()->set_int_value(i);
  }
  return request;
}

// Spans of one request share the trace id, so the last byte of the span id is what sets them
// apart. The cast keeps only the low 8 bits of n: numbers 1 to 255 give distinct ids, while 257
// would repeat the id of 1. The largest request here has 151 spans.
otlp_trace::Span span(int n) {
  otlp_trace::Span span;
  span.set_trace_id(
      std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  std::string span_id(8, '\xa0');
  span_id[7] = static_cast<char>(n);
  span.set_span_id(span_id);
  span.set_name("GET /items");
  span.set_start_time_unix_nano(kTime);
  span.set_end_time_unix_nano(kTime + 1000);
  return span;
}

TracesRequest traces_request(int spans) {
  TracesRequest request;
  otlp_trace::ScopeSpans* scope = request.add_resource_spans()->add_scope_spans();
  // Numbering starts at 1, so span i of the request (counted from 0) has i + 1 as the last byte of
  // its id.
  for (int i = 0; i < spans; ++i)
    *scope->add_spans() = span(i + 1);
  return request;
}

LogsRequest logs_request(int records) {
  LogsRequest request;
  otlp_logs::ScopeLogs* scope = request.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < records; ++i) {
    otlp_logs::LogRecord* record = scope->add_log_records();
    record->set_time_unix_nano(kTime);
    record->mutable_body()->set_string_value("line " + std::to_string(i));
  }
  return request;
}

// The same (signal, records) pair gives a request with the same contents each time, which lets a
// test send a body and later rebuild it to work out the expected objects.
std::string body_of(Signal signal, int records) {
  switch (signal) {
    case Signal::metrics:
      return metrics_request(records).SerializeAsString();
    case Signal::traces:
      return traces_request(records).SerializeAsString();
    case Signal::logs:
      return logs_request(records).SerializeAsString();
  }
  // Reached only for a value outside the enumeration, since each case above returns.
  return {};
}

// A valid message with one resource and one scope but no records.
std::string empty_resource_body(Signal signal) {
  switch (signal) {
    case Signal::metrics: {
      MetricsRequest request;
      request.add_resource_metrics()->add_scope_metrics();
      return request.SerializeAsString();
    }
    case Signal::traces: {
      TracesRequest request;
      request.add_resource_spans()->add_scope_spans();
      return request.SerializeAsString();
    }
    case Signal::logs: {
      LogsRequest request;
      request.add_resource_logs()->add_scope_logs();
      return request.SerializeAsString();
    }
  }
  return {};
}

// A valid message whose normalization fails.
std::string unnormalizable_body(Signal signal) {
  // Each body holds three records, which is below the limit of 4 used where these bodies are sent,
  // so a refusal must come from the bad field and not from the count. The bad record sits first,
  // in the middle or last depending on the signal.
  switch (signal) {
    case Signal::metrics: {
      MetricsRequest request = metrics_request(3);
      request.mutable_resource_metrics(0)
          ->mutable_scope_metrics(0)
          ->mutable_metrics(0)
          ->clear_name();
      return request.SerializeAsString();
    }
    case Signal::traces: {
      TracesRequest request = traces_request(3);
      // Three bytes instead of the 16 that a trace id has. The spans before and after this one
      // stay valid, so one bad span must be enough to refuse the whole request.
      request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(1)->set_trace_id(
          "abc");
      return request.SerializeAsString();
    }
    case Signal::logs: {
      LogsRequest request = logs_request(3);
      otlp_logs::LogRecord* record =
          request.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(2);
      // A record needs one of its two times, so both have to be absent for it to fail.
      // logs_request never sets the observed time; clearing it as well keeps this body invalid if
      // that builder starts to set it.
      record->clear_time_unix_nano();
      record->clear_observed_time_unix_nano();
      return request.SerializeAsString();
    }
  }
  return {};
}

// What is wrong with a request of more records than one export may store, and where.
enum class Defect { none, last_record, resource_without_scopes, scope_without_records };

// Used only in trace messages, to show which defect a failing table row had.
const char* defect_name(Defect defect) {
  switch (defect) {
    case Defect::none:
      return "valid";
    case Defect::last_record:
      return "invalid last record";
    case Defect::resource_without_scopes:
      return "duplicate attribute on a resource without scopes";
    case Defect::scope_without_records:
      return "duplicate attribute on a scope without records";
  }
  return "";
}

void add_duplicate_attribute(
    google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* attributes) {
  // Two entries with one key and different values. The list itself parses as protobuf, so the
  // fault shows only when the attributes are normalized.
  for (const char* value : {"a", "b"}) {
    otlp_common::KeyValue* attribute = attributes->Add();
    attribute->set_key("host.name");
    attribute->mutable_value()->set_string_value(value);
  }
}

// `spans` spans (more than 51) in two resources: one scope of spans - 51, then scopes of 50 and
// 1; with `defect`, the invalid part comes last.
std::string spread_traces_body(int spans, Defect defect) {
  // For 151 spans the scopes hold 100, 50 and 1; for 150 they hold 99, 50 and 1. No single scope
  // or resource reaches the limit of 150, so only a count over the whole request can find the
  // excess.
  TracesRequest request;
  otlp_trace::ScopeSpans* first = request.add_resource_spans()->add_scope_spans();
  int n = 0;
  for (; n < spans - 51; ++n)
    *first->add_spans() = span(n + 1);
  otlp_trace::ResourceSpans* second = request.add_resource_spans();
  // n carries on from the first resource, so span ids stay distinct across scopes and not just
  // within one.
  for (int size : {50, 1}) {
    otlp_trace::ScopeSpans* scope = second->add_scope_spans();
    for (int i = 0; i < size; ++i, ++n)
      *scope->add_spans() = span(n + 1);
  }
  switch (defect) {
    case Defect::none:
      break;
    case Defect::last_record:
      // Scope 1 of the second resource holds a single span, the last of the request. With 151
      // spans and a limit of 150 it is the very record that exceeds the limit.
      second->mutable_scope_spans(1)->mutable_spans(0)->set_trace_id("abc");
      break;
    case Defect::resource_without_scopes:
      // The extra resource comes after every span and adds none, so the record count is unchanged.
      // Code that looked at attributes only while visiting spans would miss it.
      add_duplicate_attribute(
          request.add_resource_spans()->mutable_resource()->mutable_attributes());
      break;
    case Defect::scope_without_records:
      add_duplicate_attribute(
          request.add_resource_spans()->add_scope_spans()->mutable_scope()->mutable_attributes());
      break;
  }
  return request.SerializeAsString();
}

// The same layout for log records.
std::string spread_logs_body(int records, Defect defect) {
  LogsRequest request;
  // Takes the running number rather than an index within the scope, so the text of each record is
  // unique in the request.
  auto add_record = [](otlp_logs::ScopeLogs* scope, int n) {
    otlp_logs::LogRecord* record = scope->add_log_records();
    record->set_time_unix_nano(kTime);
    record->mutable_body()->set_string_value("line " + std::to_string(n));
  };
  otlp_logs::ScopeLogs* first = request.add_resource_logs()->add_scope_logs();
  int n = 0;
  for (; n < records - 51; ++n)
    add_record(first, n);
  otlp_logs::ResourceLogs* second = request.add_resource_logs();
  for (int size : {50, 1}) {
    otlp_logs::ScopeLogs* scope = second->add_scope_logs();
    for (int i = 0; i < size; ++i, ++n)
      add_record(scope, n);
  }
  switch (defect) {
    case Defect::none:
      break;
    // Both times go, as in unnormalizable_body, and the record changed is the only one in the last
    // scope.
    case Defect::last_record: {
      otlp_logs::LogRecord* last = second->mutable_scope_logs(1)->mutable_log_records(0);
      last->clear_time_unix_nano();
      last->clear_observed_time_unix_nano();
      break;
    }
    case Defect::resource_without_scopes:
      add_duplicate_attribute(
          request.add_resource_logs()->mutable_resource()->mutable_attributes());
      break;
    case Defect::scope_without_records:
      add_duplicate_attribute(
          request.add_resource_logs()->add_scope_logs()->mutable_scope()->mutable_attributes());
      break;
  }
  return request.SerializeAsString();
}

// What normalization makes of a traces or logs request: the objects in export order.
std::vector<StoredObject> expected_objects(const TracesRequest& request) {
  // The expected keys and bytes come from the library's own normalizing and encoding functions.
  // Comparisons with them show that the handlers store exactly that output in full; they do not
  // check the encoding itself. Pass only requests that normalize.
  std::vector<StoredObject> objects;
  auto records = normalize_spans(request.resource_spans(), kCollector);
  EXPECT_TRUE(records);
  for (const SpanRecord& record : *records)
    objects.push_back({span_object_key(record), encode_span(record)});
  return objects;
}

std::vector<StoredObject> expected_objects(const LogsRequest& request) {
  std::vector<StoredObject> objects;
  auto records = normalize_logs(request.resource_logs(), kCollector);
  EXPECT_TRUE(records);
  for (const LogEntry& record : *records)
    objects.push_back({log_object_key(record), encode_log_entry(record)});
  return objects;
}

// What normalization makes of a traces body and a logs body, in that order.
std::vector<StoredObject> expected_objects(const std::string& traces_body,
                                           const std::string& logs_body) {
  TracesRequest traces;
  EXPECT_TRUE(traces.ParseFromString(traces_body));
  LogsRequest logs;
  EXPECT_TRUE(logs.ParseFromString(logs_body));
  // Traces come first and logs second, matching the order in which the tests send the two bodies.
  std::vector<StoredObject> objects = expected_objects(traces);
  const std::vector<StoredObject> log_objects = expected_objects(logs);
  objects.insert(objects.end(), log_objects.begin(), log_objects.end());
  return objects;
}

std::vector<StoredObject> expected_objects(const MetricsRequest& request,
                                           std::uint64_t max_batch_points,
                                           std::uint64_t max_batch_bytes) {
  // Metrics are normalized in two steps, a split by the batch limits and then the batches into
  // points, so the limits passed here must equal those given to start(). Key and encoding are both
  // results that can be missing, hence the dereferences: use this only for points that can be
  // encoded.
  std::vector<StoredObject> objects;
  auto batches = split_metric_batches(request.resource_metrics(), kCollector, max_batch_points,
                                      max_batch_bytes);
  EXPECT_TRUE(batches);
  auto points = normalize_metric_batches(*batches);
  EXPECT_TRUE(points);
  for (const MetricPoint& point : *points)
    objects.push_back({*metric_object_key(point), *encode_metric_point(point)});
  return objects;
}

// Returns a fresh object, so a test can add a header such as Content-Encoding without affecting
// other calls.
http::RequestHeaders otlp_headers() {
  http::RequestHeaders headers;
  headers.add("Content-Type", "application/x-protobuf");
  return headers;
}

// -- Fixture -----------------------------------------------------------------------------------

class ExportHandlersTest : public ::testing::Test {
 protected:
  // The default setup allows 256 records per batch. A test that needs other settings calls start()
  // again, which replaces both the store and the receiver state.
  void SetUp() override { start({}, 256); }

  // A store's options in the test's root.
  devstore::Options store_options(std::string listen_address = "127.0.0.1:0") {
    // Port 0 lets the system pick a free port, so the real address is known only from a started
    // store. Passing a former store's address brings a new one up on the same port, with the same
    // root and credentials.
    devstore::Options options;
    options.listen_address = std::move(listen_address);
    options.root = root_.path() / "store";
    options.client_id = kClientId;
    options.client_secret = kSecret;
    return options;
  }

  // Starts a store and builds a receiver state connected to it. The short default pause keeps
  // tests that go through all retries fast. The ASSERT checks return from this function only, not
  // from the test that called it.
  void start(std::function<void(devstore::Options&)> adjust, std::uint64_t max_batch_points,
             DrevonTiming timing = DrevonTiming{.retry_pause = std::chrono::milliseconds(1)}) {
    devstore::Options options = store_options();
    if (adjust)
      adjust(options);
    // The old store goes before the new one starts, because both use the same root directory.
    store_.reset();
    auto started = devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    store_ = std::move(*started);

    auto config = std::make_shared<Config>();
    // Has to follow the start of the store: with port 0 the address does not exist before then.
    config->drevon =
        ClientConfig{"http://" + store_->address(), kTenant, kBucket, kClientId, kSecret};
    config->collector_id = kCollector;
    config->max_batch_points = max_batch_points;
    // The metrics tests pass this same number to expected_objects; change both together or the
    // expected batches will no longer be those of the handler.
    config->max_batch_bytes = 262144;
    config->span_log_writes = span_log_writes_;
    config->put_concurrency = put_concurrency_;
    // The sink is bound to io_, so its work advances only while a test runs that context. The
    // configuration is still needed here, which is why it is moved into state_ only afterwards.
    auto sink = connect(io_.get_executor(), config->drevon, timing);
    ASSERT_TRUE(sink) << sink.error().text();
    state_ = ReceiverState{std::move(*sink), std::move(config)};
  }

  // Runs one export from start to end on the calling thread and returns its answer. The headers
  // and the captured references stay valid throughout, because this function does not return
  // before the coroutine has finished.
  http::HttpAnswer call(Signal signal, std::string body,
                        const http::RequestHeaders& headers = otlp_headers()) {
    // A plain function that picks the coroutine, not a coroutine itself. It is called once, as it
    // moves the body away.
    auto handler = [&]() -> asio::awaitable<http::HttpAnswer> {
      switch (signal) {
        case Signal::metrics:
          return export_metrics(state_, headers, std::move(body));
        case Signal::traces:
          return export_traces(state_, headers, std::move(body));
        case Signal::logs:
          // Logs leave the switch and use the return below it, so that every path returns an
          // awaitable.
          break;
      }
      return export_logs(state_, headers, std::move(body));
    };
    auto future = asio::co_spawn(asio::make_strand(io_), handler(), asio::use_future);
    // run() leaves the context stopped once it is out of work, and a stopped context returns from
    // run() at once. Without the restart a second call in the same test would never execute its
    // handler.
    io_.restart();
    io_.run();
    // The coroutine has ended by now, so this does not wait; an exception that escaped the handler
    // is thrown again here and fails the test.
    return future.get();
  }

  // Sums over every method in kAllMethods, not just the writes. Tests that expect zero therefore
  // also depend on connect() in start() making no store call of its own.
  std::size_t store_calls() const {
    std::size_t calls = 0;
    for (Method method : devstore::kAllMethods)
      calls += store_->call_count(method);
    return calls;
  }

  std::vector<std::string> logged() { return log_.lines(); }

  // Checks bytes object by object, then the complete key list, so an object too many fails as
  // surely as one missing. A key that occurs twice in `objects` fails too, since the store lists
  // it once.
  void expect_stored(const std::vector<StoredObject>& objects) const {
    std::vector<std::string> keys;
    for (const StoredObject& object : objects) {
      keys.push_back(object.key);
      EXPECT_EQ(store_->read_object(kTenant, kBucket, object.key), object.body) << object.key;
    }
    // The objects arrive in export order, while the store's listing is compared as sorted keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(store_->list_keys(kTenant, kBucket), keys);
  }

  // The one failure event of a 503.
  void expect_one_failure_event(std::string_view signal, std::string_view category) {
    // The log must hold nothing but this event, so a test that made earlier failing calls clears
    // it first. The size check also guards the access to lines[0].
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("message":"Export failed; request not acknowledged")"),
              std::string::npos)
        << line;
    // The closing quote is part of the search, so the whole value must match: for traces the text
    // sought is "signal":"traces", and a longer name with the same beginning does not pass.
    EXPECT_NE(line.find(R"("signal":")" + std::string(signal) + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(R"("failure_category":")" + std::string(category) + "\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("target":"tarn_collector::receiver")"), std::string::npos) << line;
  }

  // The store holds every call of `held`; the request's deadline (a stand-in that passes once the
  // store holds a call, at most 10 s however slow the machine) abandons it. Its store calls end,
  // none starts after the cancel (at most `most_calls` were made), nothing is stored or logged.
  void expect_abandoned_cleanly(Method held, Signal signal, std::uint64_t most_calls) {
    // Set before the request starts, so that its first call of this method is already held.
    store_->hang(held);
    const http::RequestHeaders headers = otlp_headers();
    auto abandon = [&]() -> asio::awaitable<bool> {
      auto deadline = [&]() -> asio::awaitable<void> {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        // Polls every 10 ms for at most 1000 rounds. It ends as soon as one call hangs in the
        // store, so the request is abandoned while a call is surely under way, not after a guessed
        // delay.
        for (int i = 0; i < 1000 && store_->hanging_calls(held) == 0; ++i) {
          poll.expires_after(std::chrono::milliseconds(10));
          co_await poll.async_wait(asio::use_awaitable);
        }
      };
      // Twenty records are more than any `most_calls` used here (1 or 8), so with single puts
      // there is work left that an export ignoring the cancel would go on to start. The awaitable
      // does not run until it is awaited below.
      auto exporting = signal == Signal::traces
                           ? export_traces(state_, headers, body_of(Signal::traces, 20))
                           : export_logs(state_, headers, body_of(Signal::logs, 20));
      // The || operator runs both, cancels the one still running when the other completes, and
      // waits for it to end. Index 1 means that the deadline won, so the export was cut off rather
      // than answered.
      auto outcome = co_await (std::move(exporting) || deadline());
      co_return outcome.index() == 1;
    };
    const auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(asio::make_strand(io_), abandon(), asio::use_future);
    io_.restart();
    io_.run();
    EXPECT_TRUE(future.get());
    // If no call ever reached the store, the poll would use up its 1000 rounds of 10 ms and then
    // win anyway. This bound turns that case into a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(logged().empty());
    // The store learns of a cancelled call a little after the client has given it up, so the held
    // calls are given up to 5 s to disappear before the counts are read.
    EXPECT_TRUE(store_->wait_for_hanging(held, 0, std::chrono::seconds(5)));
    EXPECT_GE(store_->call_count(held), 1u);
    EXPECT_LE(store_->call_count(held), most_calls);
    EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
  }

  // Members are destroyed in reverse order: the receiver state goes before the store it talks to
  // and before the io_context its sink runs on, and the store goes before the directory it keeps
  // its objects in. Keep this order when adding members.
  testing::TempDir root_;
  asio::io_context io_;
  // start() copies this and put_concurrency_ into the configuration, so a change takes effect only
  // at the next start().
  SpanLogWrites span_log_writes_ = SpanLogWrites::put;
  std::uint64_t put_concurrency_ = 1;
  std::unique_ptr<devstore::DevStore> store_;
  ReceiverState state_;
  testing::CapturedLog log_;
};

void expect_answer(const http::HttpAnswer& answer, unsigned status, std::string_view body) {
  // A 200 carries the protobuf content type even with an empty body, because a protobuf response
  // with no field set serializes to zero bytes. Any other status is answered as plain text.
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(answer.content_type, status == 200 ? kProtobufContentType : kTextType);
}

// -- Success ---------------------------------------------------------------------------------

TEST_F(ExportHandlersTest, ThousandPointMetricsExportIsStoredInGroupsOfAtMostOneHundred) {
  const MetricsRequest request = metrics_request(1000);
  const auto objects = expected_objects(request, 256, 262144);
  ASSERT_EQ(objects.size(), 1000u);
  expect_answer(call(Signal::metrics, request.SerializeAsString()), 200, "");
  const auto requests = store_->bulk_write_requests();
  // Ten groups of exactly 100 show that the groups run across batch borders. Cutting each
  // 256-point batch on its own would give 100, 100 and 56, and so more and uneven requests.
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& bulk : requests)
    EXPECT_EQ(bulk.items_size(), 100);
  expect_stored(objects);
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExportHandlersTest, RepeatedExportRewritesTheSameKeys) {
  const MetricsRequest metrics = metrics_request(150);
  const TracesRequest traces = traces_request(3);
  std::vector<StoredObject> objects = expected_objects(metrics, 256, 262144);
  const std::vector<StoredObject> span_objects = expected_objects(traces);
  objects.insert(objects.end(), span_objects.begin(), span_objects.end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    expect_answer(call(Signal::metrics, metrics.SerializeAsString()), 200, "");
    expect_answer(call(Signal::traces, traces.SerializeAsString()), 200, "");
    expect_stored(objects);  // the same keys with the same bytes after each round
  }
  // Per round, 150 points take two bulk writes (100 and 50) and three spans take three puts; two
  // rounds make 4 and 6. The repeat is thus written again in full, not skipped as already present.
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 4u);
  EXPECT_EQ(store_->call_count(Method::PutEnd), 6u);
}

TEST_F(ExportHandlersTest, TracesAndLogsAreWrittenOneObjectAtATimeInExportOrder) {
  start({}, 4);  // exactly max_batch_points records pass
  const TracesRequest traces = traces_request(4);
  const LogsRequest logs = logs_request(4);
  std::vector<StoredObject> objects = expected_objects(traces);
  const std::vector<StoredObject> log_objects = expected_objects(logs);
  objects.insert(objects.end(), log_objects.begin(), log_objects.end());

  expect_answer(call(Signal::traces, traces.SerializeAsString()), 200, "");
  expect_answer(call(Signal::logs, logs.SerializeAsString()), 200, "");
  expect_stored(objects);
  // One put sequence per record, in export order.
  const auto starts = store_->start_put_requests();
  // Checked before the loop, which uses one index for both lists. Order matters here, unlike in
  // expect_stored, which sorts the keys.
  ASSERT_EQ(starts.size(), objects.size());
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_EQ(starts[i].object().key(), objects[i].key);
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExportHandlersTest, EmptyExportsAreAnsweredWithoutAStoreCall) {
  for (Signal signal : kSignals) {
    SCOPED_TRACE(signal_name(signal));
    // Zero bytes are a valid protobuf message with no fields, so this is an empty export and not a
    // parse error.
    expect_answer(call(signal, ""), 200, "");
    expect_answer(call(signal, empty_resource_body(signal)), 200, "");
  }
  EXPECT_EQ(store_calls(), 0u);
  EXPECT_TRUE(logged().empty());
}

// -- Refusals --------------------------------------------------------------------------------

TEST_F(ExportHandlersTest, RefusedRequestsStoreNothingAndLogNothing) {
  // With a limit of 4, the bodies of two and three records below are within it and only those of
  // five exceed it.
  start({}, 4);
  // The body sent with these headers is ordinary uncompressed protobuf, so the refusal can rest
  // only on the header. The same goes for the JSON content type below.
  http::RequestHeaders gzip = otlp_headers();
  gzip.add("Content-Encoding", "gzip");
  http::RequestHeaders json;
  json.add("Content-Type", "application/json");
  const std::string not_protobuf = "\x0a\xff\xff\xff\x0f garbage";

  struct Case {
    Signal signal;
    std::string body;
    http::RequestHeaders headers;
    unsigned status;
    std::string_view text;
  };
  // No metrics row expects 413: metrics above the limit are split into batches, as the
  // thousand-point export shows, while spans and log records are refused.
  const Case cases[] = {
      {Signal::metrics, body_of(Signal::metrics, 2), gzip, 415, kCompressedText},
      {Signal::traces, body_of(Signal::traces, 2), gzip, 415, kCompressedText},
      {Signal::logs, body_of(Signal::logs, 2), gzip, 415, kCompressedText},
      {Signal::metrics, body_of(Signal::metrics, 2), json, 415, kContentTypeText},
      {Signal::traces, body_of(Signal::traces, 2), json, 415, kContentTypeText},
      {Signal::logs, body_of(Signal::logs, 2), json, 415, kContentTypeText},
      {Signal::metrics, not_protobuf, otlp_headers(), 400, "invalid OTLP protobuf"},
      {Signal::traces, not_protobuf, otlp_headers(), 400, "invalid OTLP traces protobuf"},
      {Signal::logs, not_protobuf, otlp_headers(), 400, "invalid OTLP logs protobuf"},
      {Signal::metrics, unnormalizable_body(Signal::metrics), otlp_headers(), 400,
       "invalid or oversized metric data"},
      {Signal::traces, unnormalizable_body(Signal::traces), otlp_headers(), 400,
       "invalid or oversized OTLP span"},
      {Signal::logs, unnormalizable_body(Signal::logs), otlp_headers(), 400,
       "invalid or oversized OTLP log record"},
      {Signal::traces, body_of(Signal::traces, 5), otlp_headers(), 413,
       "too many spans in request"},
      {Signal::logs, body_of(Signal::logs, 5), otlp_headers(), 413,
       "too many log records in request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << signal_name(c.signal) << " " << c.text);
    expect_answer(call(c.signal, c.body, c.headers), c.status, c.text);
  }
  // Checked once after all rows, so a single store call by any of them fails the test.
  EXPECT_EQ(store_calls(), 0u);
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExportHandlersTest, TooManyRecordsAreRefusedAsInvalidOrTooManyWithNothingStored) {
  constexpr int kLimit = 150;  // the requests hold one record more
  start({}, kLimit);
  struct Case {
    Signal signal;
    Defect defect;
    unsigned status;
    std::string_view text;
  };
  // Each request is one record over the limit, and the invalid ones still get 400 rather than 413.
  // The handler therefore may not stop at the limit: it has to examine the rest, including
  // resources and scopes without records, before it can answer that there are too many.
  const Case cases[] = {
      {Signal::traces, Defect::none, 413, "too many spans in request"},
      {Signal::traces, Defect::last_record, 400, "invalid or oversized OTLP span"},
      {Signal::traces, Defect::resource_without_scopes, 400, "invalid or oversized OTLP span"},
      {Signal::traces, Defect::scope_without_records, 400, "invalid or oversized OTLP span"},
      {Signal::logs, Defect::none, 413, "too many log records in request"},
      {Signal::logs, Defect::last_record, 400, "invalid or oversized OTLP log record"},
      {Signal::logs, Defect::resource_without_scopes, 400, "invalid or oversized OTLP log record"},
      {Signal::logs, Defect::scope_without_records, 400, "invalid or oversized OTLP log record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << signal_name(c.signal) << ": " << defect_name(c.defect));
    std::string body = c.signal == Signal::traces ? spread_traces_body(kLimit + 1, c.defect)
                                                  : spread_logs_body(kLimit + 1, c.defect);
    expect_answer(call(c.signal, std::move(body)), c.status, c.text);
  }
  EXPECT_EQ(store_calls(), 0u);
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExportHandlersTest, SpreadRequestsWithinTheLimitAreStored) {
  // The limit equals the number of records, so this is the largest spread request that passes; the
  // test above sends the same layout with one more.
  start({}, 150);
  const std::string traces = spread_traces_body(150, Defect::none);
  const std::string logs = spread_logs_body(150, Defect::none);
  const std::vector<StoredObject> objects = expected_objects(traces, logs);
  ASSERT_EQ(objects.size(), 300u);
  expect_answer(call(Signal::traces, traces), 200, "");
  expect_answer(call(Signal::logs, logs), 200, "");
  expect_stored(objects);
}

// -- Store failures ----------------------------------------------------------------------------

TEST_F(ExportHandlersTest, UnavailableStoreIsAnswered503AfterTheRetries) {
  struct Case {
    Signal signal;
    Method method;
    std::string_view text;
  };
  // The faults hit different stages: the bulk write for metrics, the opening call of a put for
  // traces, and a later call of a put for logs.
  const Case cases[] = {
      {Signal::metrics, Method::BulkWrite, "metric persistence failed; retry identical request"},
      {Signal::traces, Method::StartPut, "trace persistence failed; retry identical request"},
      {Signal::logs, Method::Put, "log persistence failed; retry identical request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(signal_name(c.signal));
    // Call counts start again from zero for each case, which the count of 4 below depends on.
    store_->clear_records();
    // Failing without end is what uses up the retries; a fault that passed after a few calls would
    // let the export succeed. Three records with a count of 4 show that the export gives up at the
    // first record, as trying each would take 12 calls.
    store_->fail_next(c.method, devstore::DevStore::kAlways, StatusCode::UNAVAILABLE);
    log_.clear();
    expect_answer(call(c.signal, body_of(c.signal, 3)), 503, c.text);
    store_->clear_faults();
    EXPECT_EQ(store_->call_count(c.method), 4u);  // four attempts for the first record
    expect_one_failure_event(signal_name(c.signal), "backend_unavailable");
  }
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
}

// The store restarts on its port while exports are on their way: the channel reconnects within
// the calls' wait for it, the new store refuses the old token, the token is exchanged again, and
// the export is stored as if nothing had happened.
TEST_F(ExportHandlersTest, StoreBackOnItsPortWithinTwoSecondsCostsNoExport) {
  start({}, 256, DrevonTiming{});  // the production pauses and waits
  int record = 0;
  for (Signal signal : {Signal::metrics, Signal::traces}) {
    SCOPED_TRACE(signal_name(signal));
    // The connection holds a token of the store about to go.
    expect_answer(call(signal, body_of(signal, 1)), 200, "");
    // Read while the store still exists; the replacement must listen on the same port for the
    // client's channel to find it.
    const std::string address = store_->address();
    store_.reset();
    std::unique_ptr<devstore::DevStore> restarted;
    // The new store has to come up while call() occupies this thread, so a second thread starts
    // it. `restarted` is written there and read here only after join(), which makes the access
    // free of a race.
    std::thread restart([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto started = devstore::DevStore::start(store_options(address));
      if (started)
        restarted = std::move(*started);
    });
    log_.clear();
    const std::string body = body_of(signal, 2 + record++);
    // The answer is kept and checked only after the join. A failed ASSERT returns from the test,
    // and destroying a thread that is still joinable would end the whole process.
    const http::HttpAnswer answer = call(signal, body);
    restart.join();
    ASSERT_NE(restarted, nullptr) << "the store did not start again on " << address;
    store_ = std::move(restarted);
    expect_answer(answer, 200, "");
    EXPECT_TRUE(logged().empty());
    // This store object is new and counts from zero, so one exchange or more proves that a token
    // was fetched again after the restart.
    EXPECT_GE(store_->call_count(Method::ExchangeClientCredentials), 1u);
  }
}

// A store that stays away costs each export its 503 after the retries, each of which waited a
// bounded time for the channel: long before even one write deadline has passed.
TEST_F(ExportHandlersTest, StoreThatStaysAwayIsAnswered503BeforeAWriteDeadline) {
  DrevonTiming timing{.retry_pause = std::chrono::milliseconds(1),
                      .reconnect_wait = std::chrono::milliseconds(300)};
  start({}, 256, timing);
  // A successful export first, so that the connection and its token exist when the store goes
  // away.
  expect_answer(call(Signal::traces, body_of(Signal::traces, 1)), 200, "");
  store_.reset();
  log_.clear();
  const auto begin = std::chrono::steady_clock::now();
  expect_answer(call(Signal::traces, body_of(Signal::traces, 2)), 503,
                "trace persistence failed; retry identical request");
  // Four attempts that each wait the full 300 ms come to about 1.2 s, plus pauses of 1 ms.
  // Reaching the write limit would mean that a call waited for its own deadline instead of the
  // shorter reconnect wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, timing.write_limit);
  expect_one_failure_event("traces", "backend_unavailable");
}

TEST_F(ExportHandlersTest, MetricPointWithoutTimeIsAnswered503AsAnEncodingFailure) {
  // A point without a time gets past the checks that answer 400 and fails only when it is turned
  // into an object. The answer is therefore the 503 of a failed write, though the store was never
  // called.
  MetricsRequest request = metrics_request(1);
  request.mutable_resource_metrics(0)
      ->mutable_scope_metrics(0)
      ->mutable_metrics(0)
      ->mutable_gauge()
      ->mutable_data_points(0)
      ->set_time_unix_nano(0);
  expect_answer(call(Signal::metrics, request.SerializeAsString()), 503,
                "metric persistence failed; retry identical request");
  expect_one_failure_event("metrics", "transport_or_encoding");
  EXPECT_EQ(store_calls(), 0u);
}

TEST_F(ExportHandlersTest, FailedThirdSpanLeavesTheFirstTwoStored) {
  // The store refuses objects above 2000 bytes; the third of five spans is larger.
  start([](devstore::Options& options) { options.max_object_bytes = 2000; }, 256);
  TracesRequest request = traces_request(5);
  // Only the third span gets the large value, so two spans precede the failure and two follow it.
  otlp_common::KeyValue* big =
      request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(2)->add_attributes();
  big->set_key("payload");
  big->mutable_value()->set_string_value(std::string(3000, 'x'));
  const auto objects = expected_objects(request);
  // Confirms what the test assumes about encoded sizes. If the encoding changed so that both spans
  // fell on one side of 2000 bytes, the test would stop here and not mislead.
  ASSERT_LT(objects[1].body.size(), 2000u);
  ASSERT_GT(objects[2].body.size(), 2000u);

  expect_answer(call(Signal::traces, request.SerializeAsString()), 503,
                "trace persistence failed; retry identical request");
  // Spans written before the failure stay; nothing is rolled back. A repeat is harmless because it
  // writes the same keys again. The count of 3 below shows that the fourth and fifth spans were
  // not started.
  expect_stored({objects[0], objects[1]});
  EXPECT_EQ(store_->call_count(Method::StartPut), 3u);  // RESOURCE_EXHAUSTED is not retried
  expect_one_failure_event("traces", "capacity_or_pressure");
}

TEST_F(ExportHandlersTest, AbandonedRequestReleasesItsStoreCallAndLogsNothing) {
  // The fixture writes one put at a time, so with the first StartPut held, a second one could only
  // come from an export that went on after the cancel.
  expect_abandoned_cleanly(Method::StartPut, Signal::traces, 1);
}

TEST_F(ExportHandlersTest, RouterHandlersReachTheStore) {
  // Goes through the handlers as the router would receive them, not through export_metrics and its
  // siblings directly, so a handler wired to the wrong signal gives a failing answer or key count.
  auto state = std::make_shared<const ReceiverState>(state_);
  const http::ExportHandlers handlers = make_export_handlers(state);
  const http::RequestHeaders headers = otlp_headers();
  struct Case {
    const http::ExportHandler* handler;
    Signal signal;
  };
  for (const Case& c :
       {Case{&handlers.metrics, Signal::metrics}, Case{&handlers.traces, Signal::traces},
        Case{&handlers.logs, Signal::logs}}) {
    SCOPED_TRACE(signal_name(c.signal));
    auto future = asio::co_spawn(asio::make_strand(io_),
                                 (*c.handler)(headers, body_of(c.signal, 2)), asio::use_future);
    io_.restart();
    io_.run();
    expect_answer(future.get(), 200, "");
  }
  // Two records for each of three signals: the keys of different signals must not collide, or
  // fewer than six would be listed.
  EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), 6u);
}

// -- Every way of writing spans and log records -------------------------------------------------

struct WriteMode {
  // Becomes the last part of the test's name, as in "/put8". GoogleTest requires these names to be
  // unique and made of letters, digits and underscores.
  const char* name;
  SpanLogWrites writes;
  std::uint64_t put_concurrency;
};

class EveryWriteMode : public ExportHandlersTest, public ::testing::WithParamInterface<WriteMode> {
 protected:
  // The mode must be in the fields before the base SetUp runs, because that calls start(), which
  // reads them. A later start() in a test body keeps the same mode.
  void SetUp() override {
    span_log_writes_ = GetParam().writes;
    put_concurrency_ = GetParam().put_concurrency;
    ExportHandlersTest::SetUp();
  }

  bool bulk() const { return GetParam().writes == SpanLogWrites::bulk; }
};

INSTANTIATE_TEST_SUITE_P(, EveryWriteMode,
                         ::testing::Values(WriteMode{"put", SpanLogWrites::put, 1},
                                           WriteMode{"put8", SpanLogWrites::put, 8},
                                           WriteMode{"bulk", SpanLogWrites::bulk, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored objects are those of normalization, byte for byte, whichever way they are written;
// a repeated request rewrites the same keys.
TEST_P(EveryWriteMode, StoresTheObjectsOfNormalization) {
  // Matches the 150 records per request, so both requests are just within the limit in every mode.
  start({}, 150);
  const std::string traces = spread_traces_body(150, Defect::none);
  const std::string logs = spread_logs_body(150, Defect::none);
  const std::vector<StoredObject> objects = expected_objects(traces, logs);
  ASSERT_EQ(objects.size(), 300u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    expect_answer(call(Signal::traces, traces), 200, "");
    expect_answer(call(Signal::logs, logs), 200, "");
    expect_stored(objects);
  }
  // Bulk groups of at most 100 records: two per request.
  EXPECT_EQ(store_->call_count(Method::BulkWrite), bulk() ? 8u : 0u);
  // 150 puts for each of 2 signals in each of 2 rounds give 600. The 8 bulk writes come from the
  // same four requests, each sent as groups of 100 and 50.
  EXPECT_EQ(store_->call_count(Method::PutEnd), bulk() ? 0u : 600u);
  EXPECT_TRUE(logged().empty());
}

// One write of the request fails: 503 with the one failure event; the identical request then
// stores everything, each record once under its key.
TEST_P(EveryWriteMode, FailedWriteIsAnswered503AndTheRepeatStoresEverything) {
  for (Signal signal : {Signal::traces, Signal::logs}) {
    SCOPED_TRACE(signal_name(signal));
    // 120 records need two bulk groups, of 100 and 20, so the fault in the first group strikes
    // while part of the request is still unsent.
    const std::string body = body_of(signal, 120);
    if (bulk()) {
      // The store keeps the first group but says one item was not stored.
      store_->answer_next_bulk_write(
          [](const drevon::v1::BulkWriteRequest& request) {
            std::vector<devstore::CraftedOutcome> outcomes;
            for (int i = 0; i < request.items_size(); ++i) {
              // Every item gets an outcome under its own index, and only item 1 reports a failure.
              // One such item among a hundred must be enough to deny the whole request its
              // acknowledgement.
              outcomes.push_back(
                  {static_cast<std::uint32_t>(i),
                   i == 1 ? devstore::OutcomeShape::Failure : devstore::OutcomeShape::Receipt});
            }
            return devstore::craft_bulk_response(outcomes);
          },
          1, /*store_items=*/true);
    } else {
      // Fails once, with a status that is not retried. If it were, the second attempt would
      // succeed and the request would be answered 200.
      store_->fail_next(Method::PutEnd, 1, StatusCode::FAILED_PRECONDITION);
    }
    log_.clear();
    expect_answer(call(signal, body), 503,
                  signal == Signal::traces ? "trace persistence failed; retry identical request"
                                           : "log persistence failed; retry identical request");
    // The category depends on the mode: here a bulk response with a failed item is reported
    // differently from an error status returned by the store.
    expect_one_failure_event(signal_name(signal),
                             bulk() ? "transport_or_encoding" : "backend_failure");
    // Faults and log are both reset, so the repeat meets a healthy store and its silence can be
    // checked separately from the failure before.
    store_->clear_faults();
    log_.clear();
    expect_answer(call(signal, body), 200, "");
    EXPECT_TRUE(logged().empty());
  }
  // What the failed attempt had already stored lies under the same keys, so the repeat overwrites
  // it and exactly 240 objects remain, whichever records got through the first time.
  expect_stored(expected_objects(body_of(Signal::traces, 120), body_of(Signal::logs, 120)));
}

TEST_P(EveryWriteMode, AbandonedRequestReleasesItsStoreCallsAndLogsNothing) {
  // The 20 records fit into one bulk group, so a single call is the most in bulk mode. With puts,
  // as many calls may be open as the mode allows: 1, or 8 of the 20.
  expect_abandoned_cleanly(bulk() ? Method::BulkWrite : Method::StartPut, Signal::logs,
                           GetParam().put_concurrency);
}

}  // namespace
}  // namespace tarn::receiver
