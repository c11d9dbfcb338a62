// The opt-in forms of an export against the development store: gzip, zstd and OTLP/JSON bodies
// store exactly the objects of the same export sent as plain protobuf; bodies that decode past
// the limit, cannot be decoded, or are not OTLP/JSON are refused with nothing stored; and
// max_export_records replaces max_batch_points as the limit on spans and log records.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "captured_log.hpp"
#include "compression.hpp"
#include "drevon/devstore.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp_json_form.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/receiver.hpp"
#include "tarn/signal.hpp"
#include "tarn/testing.hpp"

namespace tarn::receiver {
namespace {

namespace asio = boost::asio;
namespace devstore = drevon::devstore;
namespace otlp_common = opentelemetry::proto::common::v1;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

constexpr const char* kClientId = "collector-7";
constexpr const char* kSecret = "s3cret-value";
constexpr const char* kTenant = "acme";
constexpr const char* kBucket = "telemetry";
// Above 2^53, where neighbouring doubles are 256 apart: a JSON reader that took these times
// through a double would round 1700000000123456789, and the objects would differ from those of the
// protobuf form.
constexpr std::uint64_t kTime = 1700000000123456789ULL;

// -- Requests with every kind of identifier and 64-bit integer ---------------------------------

std::string id_bytes(int seed, std::size_t size) {
  // Derives the identifier from the seed alone, so equal seeds name the same span or trace again.
  // Seed 0 gives a5, b0, bb and so on. Each byte is cut to 8 bits, so seeds 256 apart give the
  // same id: spans 0 and 256 of a request share a span id and differ in trace id and start time.
  std::string id(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    id[i] = static_cast<char>((seed * 37 + static_cast<int>(i) * 11 + 0xa5) & 0xff);
  return id;
}

void add_attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* attributes,
                   const std::string& key, std::int64_t value) {
  auto* kv = attributes->Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(value);
}

void set_resource(opentelemetry::proto::resource::v1::Resource* resource) {
  auto* name = resource->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value("checkout");
  // 4,294,967,297 is 2^32 + 1; cut to 32 bits it would come out as 1.
  add_attribute(resource->mutable_attributes(), "pid", 4'294'967'297);
}

// Spans come in traces of four, each span the child of the one before it. Span 5 has trace seed 1,
// span seed 1005 and parent seed 1004, the id of span 4, which starts the trace and has no parent.
TracesRequest traces_request(int spans) {
  TracesRequest request;
  auto* resource_spans = request.add_resource_spans();
  set_resource(resource_spans->mutable_resource());
  auto* scope = resource_spans->add_scope_spans();
  scope->mutable_scope()->set_name("http");
  for (int i = 0; i < spans; ++i) {
    auto* span = scope->add_spans();
    span->set_trace_id(id_bytes(i / 4, 16));
    span->set_span_id(id_bytes(i + 1000, 8));
    if (i % 4 != 0)
      span->set_parent_span_id(id_bytes(i - 1 + 1000, 8));
    span->set_name("GET /items/" + std::to_string(i));
    span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
    span->set_start_time_unix_nano(kTime + static_cast<std::uint64_t>(i));
    span->set_end_time_unix_nano(kTime + 1'000'000 + static_cast<std::uint64_t>(i));
    // The base is -(2^53 + 1), the first negative integer a double cannot hold; read as a double
    // it would turn into -9007199254740992.
    add_attribute(span->mutable_attributes(), "bytes", -9'007'199'254'740'993 - i);
    auto* event = span->add_events();
    event->set_name("retry");
    event->set_time_unix_nano(kTime + 5);
    auto* link = span->add_links();
    link->set_trace_id(id_bytes(i + 7, 16));
    link->set_span_id(id_bytes(i + 8, 8));
    span->mutable_status()->set_code(opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
  }
  return request;
}

LogsRequest logs_request(int records) {
  LogsRequest request;
  auto* resource_logs = request.add_resource_logs();
  set_resource(resource_logs->mutable_resource());
  auto* scope = resource_logs->add_scope_logs();
  for (int i = 0; i < records; ++i) {
    auto* record = scope->add_log_records();
    record->set_time_unix_nano(kTime + static_cast<std::uint64_t>(i));
    record->set_observed_time_unix_nano(kTime + 10);
    record->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
    record->set_severity_text("WARN");
    record->mutable_body()->set_string_value("line " + std::to_string(i));
    // Only even records carry identifiers; odd ones leave both empty, so a request of two or more
    // records tests a present and an absent id side by side.
    if (i % 2 == 0) {
      record->set_trace_id(id_bytes(i, 16));
      record->set_span_id(id_bytes(i, 8));
    }
    add_attribute(record->mutable_attributes(), "n", i);
  }
  return request;
}

MetricsRequest metrics_request(int points) {
  MetricsRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  set_resource(resource_metrics->mutable_resource());
  auto* scope = resource_metrics->add_scope_metrics();
  auto* sum = scope->add_metrics();
  sum->set_name("requests");
  sum->mutable_sum()->set_is_monotonic(true);
  sum->mutable_sum()->set_aggregation_temporality(
      opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* histogram = scope->add_metrics();
  histogram->set_name("latency");
  histogram->mutable_histogram()->set_aggregation_temporality(
      opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_DELTA);
  for (int i = 0; i < points; ++i) {
    auto* point = sum->mutable_sum()->add_data_points();
    point->set_start_time_unix_nano(kTime - 1000);
    point->set_time_unix_nano(kTime + static_cast<std::uint64_t>(i));
    // Too large for a double to hold exactly: read through one, points 0 and 1 would get the same
    // value.
    point->set_as_int(1'544'712'660'000'000'000 + i);
    add_attribute(point->mutable_attributes(), "worker", i);
    // In the metrics request the exemplars alone hold identifiers, so without them the JSON forms
    // would not test hexadecimal ids for this signal.
    auto* exemplar = point->add_exemplars();
    exemplar->set_time_unix_nano(kTime);
    exemplar->set_as_int(3);
    exemplar->set_trace_id(id_bytes(i, 16));
    exemplar->set_span_id(id_bytes(i, 8));
    auto* bucketed = histogram->mutable_histogram()->add_data_points();
    bucketed->set_time_unix_nano(kTime + static_cast<std::uint64_t>(i));
    bucketed->set_count(3);
    bucketed->set_sum(0.5 * i);
    bucketed->add_explicit_bounds(1.0);
    bucketed->add_bucket_counts(1);
    bucketed->add_bucket_counts(2);
    add_attribute(bucketed->mutable_attributes(), "worker", i);
  }
  return request;
}

// Makes each request once per process. The static map holds the messages by pointer, so a returned
// reference stays valid while further requests are added. A new pair starts as an empty pointer,
// which the switch fills; a signal added to the enum needs a case there.
const google::protobuf::Message& request_of(Signal signal, int records) {
  static std::map<std::pair<Signal, int>, std::unique_ptr<google::protobuf::Message>> made;
  auto& message = made[{signal, records}];
  if (!message) {
    switch (signal) {
      case Signal::metrics:
        message = std::make_unique<MetricsRequest>(metrics_request(records));
        break;
      case Signal::traces:
        message = std::make_unique<TracesRequest>(traces_request(records));
        break;
      case Signal::logs:
        message = std::make_unique<LogsRequest>(logs_request(records));
        break;
    }
  }
  return *message;
}

// -- The forms of one export -------------------------------------------------------------------

enum class Form { protobuf, gzip, zstd, json, gzip_json };
// Protobuf has to stay first: the comparison test takes its reference objects from that form
// before it looks at the others.
constexpr Form kForms[] = {Form::protobuf, Form::gzip, Form::zstd, Form::json, Form::gzip_json};

const char* form_name(Form form) {
  switch (form) {
    case Form::protobuf:
      return "protobuf";
    case Form::gzip:
      return "gzip";
    case Form::zstd:
      return "zstd";
    case Form::json:
      return "json";
    case Form::gzip_json:
      break;
  }
  return "gzip json";
}

bool is_json(Form form) {
  return form == Form::json || form == Form::gzip_json;
}

// The content type describes the body after decompression, so gzip_json sets both headers, and the
// plain forms send no Content-Encoding at all. Keep this in step with body_for().
http::RequestHeaders headers_for(Form form) {
  http::RequestHeaders headers;
  headers.add("Content-Type", is_json(form) ? "application/json" : "application/x-protobuf");
  if (form == Form::gzip || form == Form::gzip_json)
    headers.add("Content-Encoding", "gzip");
  if (form == Form::zstd)
    headers.add("Content-Encoding", "zstd");
  return headers;
}

std::string body_for(Form form, const google::protobuf::Message& message) {
  switch (form) {
    case Form::protobuf:
      return message.SerializeAsString();
    case Form::gzip:
      return testing::gzip(message.SerializeAsString());
    case Form::zstd:
      return testing::zstd(message.SerializeAsString());
    case Form::json:
      return testing::otlp_json(message);
    case Form::gzip_json:
      break;
  }
  return testing::gzip(testing::otlp_json(message));
}

// -- Fixture -----------------------------------------------------------------------------------

class ExportEncodingsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(with_everything_accepted()); }

  static Config with_everything_accepted() {
    Config config;
    config.accept_encodings = AcceptedEncodings{.gzip = true, .zstd = true};
    config.accept_json = true;
    return config;
  }

  // A fresh store and a connection to it, with `config`'s receiving settings.
  void start(Config config) {
    devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    // The counter gives each start() a directory of its own (store-0, store-1 and so on); in a
    // shared one the objects of an earlier form would be found again and a comparison would prove
    // nothing.
    options.root = root_.path() / ("store-" + std::to_string(stores_++));
    options.client_id = kClientId;
    options.client_secret = kSecret;
    // The connection is dropped before the store it points to, and the old store before the new
    // one starts.
    state_ = {};
    store_.reset();
    auto started = devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    store_ = std::move(*started);
    // Replaces whatever store address, credentials and collector id the caller put into the
    // config. The id "node-1" is also what objects_of() passes to the record libraries, so the two
    // have to change together.
    config.drevon =
        ClientConfig{"http://" + store_->address(), kTenant, kBucket, kClientId, kSecret};
    config.collector_id = "node-1";
    // connect() reads config.drevon, so it has to come before the config is moved into the shared
    // state below.
    auto sink = connect(io_.get_executor(), config.drevon,
                        DrevonTiming{.retry_pause = std::chrono::milliseconds(1)});
    ASSERT_TRUE(sink) << sink.error().text();
    state_ = ReceiverState{std::move(*sink), std::make_shared<const Config>(std::move(config))};
  }

  // Drives one export to its end and returns its answer; an exception from the handler comes out
  // of future.get(). Capturing body and headers by reference works because run() has finished the
  // coroutine before this function returns.
  http::HttpAnswer call(Signal signal, std::string body, http::RequestHeaders headers) {
    auto handler = [&]() -> asio::awaitable<http::HttpAnswer> {
      switch (signal) {
        case Signal::metrics:
          return export_metrics(state_, headers, std::move(body));
        case Signal::traces:
          return export_traces(state_, headers, std::move(body));
        case Signal::logs:
          break;
      }
      return export_logs(state_, headers, std::move(body));
    };
    auto future = asio::co_spawn(asio::make_strand(io_), handler(), asio::use_future);
    // An io_context that has run out of work counts as stopped, and run() would return at once;
    // from the second call on, the export would then never start and future.get() would wait
    // forever.
    io_.restart();
    io_.run();
    return future.get();
  }

  // Every stored object, key and bytes.
  std::map<std::string, std::string> stored() const {
    // A key that is listed but cannot be read is kept with a marker text, so that it shows up as a
    // difference instead of dropping out of the comparison.
    std::map<std::string, std::string> objects;
    for (const std::string& key : store_->list_keys(kTenant, kBucket))
      objects[key] = store_->read_object(kTenant, kBucket, key).value_or("(unreadable)");
    return objects;
  }

  // Members are destroyed in reverse order, so the directory outlasts the store that works in it,
  // and state_ with its connection goes before store_ and io_. Keep this order when adding
  // members.
  testing::TempDir root_;
  int stores_ = 0;
  asio::io_context io_;
  std::unique_ptr<devstore::DevStore> store_;
  ReceiverState state_;
  testing::CapturedLog log_;
};

void expect_answer(const http::HttpAnswer& answer, unsigned status, std::string_view body,
                   std::string_view content_type = http::kTextContentType) {
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(answer.content_type, content_type);
}

// -- Every form stores the same objects ----------------------------------------------------------

TEST_F(ExportEncodingsTest, EveryFormOfAnExportStoresTheObjectsOfItsProtobufForm) {
  for (Signal signal : kSignals) {
    const google::protobuf::Message& request = request_of(signal, 12);
    std::map<std::string, std::string> reference;
    for (Form form : kForms) {
      SCOPED_TRACE(::testing::Message() << signal_name(signal) << " as " << form_name(form));
      // Without a fresh store for each form, stored() would also return the objects of the
      // previous forms, and a form that stored nothing would pass.
      start(with_everything_accepted());
      const http::HttpAnswer answer = call(signal, body_for(form, request), headers_for(form));
      // A success answers in the format of the request: an empty response message is "{}" in JSON
      // and zero bytes in protobuf. Compressing the request does not change the answer.
      if (is_json(form))
        expect_answer(answer, 200, "{}", kJsonContentType);
      else
        expect_answer(answer, 200, "", kProtobufContentType);
      const auto objects = stored();
      if (form == Form::protobuf) {
        reference = objects;
        // Guards the reference itself, since two empty maps would compare equal. For metrics, 12
        // passes of the builder make 12 sum points and 12 histogram points, so 24 objects; a span
        // or log record makes one.
        EXPECT_EQ(reference.size(), signal == Signal::metrics ? 24u : 12u);
      } else {
        EXPECT_EQ(objects, reference);
      }
    }
  }
  EXPECT_TRUE(log_.lines().empty());
}

// The objects the records of `request` become, by the record libraries themselves.
std::map<std::string, std::string> objects_of(Signal signal,
                                              const google::protobuf::Message& request) {
  // Works out the expected objects without receiver or store. `signal` has to match the type of
  // `request`, as it alone decides the cast.
  std::map<std::string, std::string> objects;
  switch (signal) {
    case Signal::metrics: {
      const auto& metrics = static_cast<const MetricsRequest&>(request);
      auto batches = split_metric_batches(metrics.resource_metrics(), "node-1", 256, 262144);
      auto points = normalize_metric_batches(*batches);
      for (const MetricPoint& point : *points)
        objects[*metric_object_key(point)] = *encode_metric_point(point);
      break;
    }
    case Signal::traces: {
      auto spans =
          normalize_spans(static_cast<const TracesRequest&>(request).resource_spans(), "node-1");
      for (const SpanRecord& span : *spans)
        objects[span_object_key(span)] = encode_span(span);
      break;
    }
    case Signal::logs: {
      auto entries =
          normalize_logs(static_cast<const LogsRequest&>(request).resource_logs(), "node-1");
      for (const LogEntry& entry : *entries)
        objects[log_object_key(entry)] = encode_log_entry(entry);
      break;
    }
  }
  return objects;
}

// A request of `records` records of about 8 KiB each (an attribute of that much text that does
// not compress much added to each), so that a few dozen make a large body, compressed or not.
std::unique_ptr<google::protobuf::Message> large_request(Signal signal, int records) {
  // The fixed seed makes the same body on each run. The state lives outside the lambda so that it
  // goes on from record to record: if each pad began anew, all pads would be equal and compress to
  // almost nothing.
  std::uint32_t state = 12345;
  const auto padded = [&](google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* attributes) {
    // Forty records carry 40 * 8000 = 320,000 bytes of padding, above the 262,144 of 256 KiB. A
    // letter out of 26 holds about 4.7 of its 8 bits, so compression leaves roughly 188,000 bytes,
    // still above 65,536.
    std::string pad(8000, ' ');
    for (char& c : pad) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>('a' + (state >> 16) % 26);
    }
    auto* kv = attributes->Add();
    kv->set_key("pad");
    kv->mutable_value()->set_string_value(pad);
  };
  switch (signal) {
    case Signal::metrics: {
      auto request = std::make_unique<MetricsRequest>(metrics_request(records));
      for (auto& metric :
           *request->mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_metrics()) {
        if (metric.has_sum()) {
          for (auto& point : *metric.mutable_sum()->mutable_data_points())
            padded(point.mutable_attributes());
        }
      }
      return request;
    }
    case Signal::traces: {
      auto request = std::make_unique<TracesRequest>(traces_request(records));
      for (auto& span :
           *request->mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans())
        padded(span.mutable_attributes());
      return request;
    }
    case Signal::logs:
      break;
  }
  auto request = std::make_unique<LogsRequest>(logs_request(records));
  for (auto& entry :
       *request->mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records())
    padded(entry.mutable_attributes());
  return request;
}

// Bodies of at least 256 KiB (64 KiB compressed) are decoded and normalized away from the event
// loop: each form stores exactly the objects of its records, and refusals are answered the same.
TEST_F(ExportEncodingsTest, LargeBodiesConvertedAsideStoreTheObjectsOfTheirRecords) {
  Config config = with_everything_accepted();
  config.max_export_records = 8192;
  config.span_log_writes = SpanLogWrites::bulk;
  for (Signal signal : kSignals) {
    const auto request = large_request(signal, 40);
    // Checks the premise of the test: a request that shrank below 256 KiB would be converted on
    // the event loop, and the test would pass without covering what it is for.
    ASSERT_GE(request->ByteSizeLong(), 256u * 1024) << signal_name(signal);
    const auto expected = objects_of(signal, *request);
    for (Form form : {Form::protobuf, Form::json, Form::gzip}) {
      SCOPED_TRACE(::testing::Message() << signal_name(signal) << " as " << form_name(form));
      if (form == Form::gzip)
        ASSERT_GE(body_for(form, *request).size(), 64u * 1024);
      start(config);
      const http::HttpAnswer answer = call(signal, body_for(form, *request), headers_for(form));
      ASSERT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(stored(), expected);
    }
  }
  start(config);
  // With 100 bytes cut off, the body still has more than 256 KiB, so the refusal comes from the
  // conversion aside. The length written before the resource spans now promises more bytes than
  // follow, which makes the protobuf invalid.
  const std::string whole = large_request(Signal::traces, 40)->SerializeAsString();
  expect_answer(
      call(Signal::traces, whole.substr(0, whole.size() - 100), headers_for(Form::protobuf)), 400,
      kInvalidTracesText);
  config.max_export_records = 39;
  start(config);
  expect_answer(call(Signal::traces, whole, headers_for(Form::protobuf)), 413, kTooManySpansText);
  // start() has just replaced the store, so this speaks for the export refused with 413 and not
  // for the truncated one.
  EXPECT_TRUE(stored().empty());
}

// A request cancelled (its deadline, or its client gone) while its body is converted on the
// decoding threads waits for the conversion and then ends; the cancellation reaches nothing the
// conversion or its resumption still uses (this is for the sanitizer builds: a cancellation
// delivered to the finished conversion after the request resumed used freed memory).
TEST_F(ExportEncodingsTest, RequestsCancelledWhileTheirBodyIsConvertedAsideEnd) {
  Config config = with_everything_accepted();
  config.max_export_records = 8192;
  config.span_log_writes = SpanLogWrites::bulk;
  start(config);
  const std::string body = large_request(Signal::traces, 40)->SerializeAsString();
  const http::RequestHeaders headers = headers_for(Form::protobuf);
  // The delays run from none to 30 ms, so that the cancellation can meet the requests at different
  // stages of their work.
  for (int delay_us : {0, 20, 100, 300, 1000, 3000, 10000, 30000}) {
    SCOPED_TRACE(delay_us);
    // Three at once, so that one waits for a decoding thread while two are converted.
    constexpr int kRequests = 3;
    // The slots refer to these signals, so the vector has its full size from the start and stays
    // alive until run() has returned.
    std::vector<asio::cancellation_signal> cancels(kRequests);
    int ended = 0;
    for (asio::cancellation_signal& cancel : cancels) {
      // The completion handler counts an ending and ignores its kind, because a request may end
      // with an answer or an exception, depending on when the cancellation reached it.
      asio::co_spawn(
          io_, export_traces(state_, headers, body),
          asio::bind_cancellation_slot(
              cancel.slot(), [&](std::exception_ptr, const http::HttpAnswer&) { ++ended; }));
    }
    // The timer shares io_ with the requests, so the signals are emitted on the thread that runs
    // them; a cancellation_signal may not be used from two threads at once.
    asio::steady_timer timer(io_, std::chrono::microseconds(delay_us));
    timer.async_wait([&](boost::system::error_code) {
      for (asio::cancellation_signal& cancel : cancels)
        cancel.emit(asio::cancellation_type::terminal);
    });
    io_.restart();
    // Returns only when requests and timer are done, so nothing refers to this pass's locals
    // afterwards. A request that never ended would hang here instead of failing the check below.
    io_.run();
    EXPECT_EQ(ended, kRequests);
  }
}

// -- Refusals ----------------------------------------------------------------------------------

TEST_F(ExportEncodingsTest, UndecodableBodiesAreRefusedWithNothingStored) {
  const std::string proto = request_of(Signal::traces, 3).SerializeAsString();
  const std::string gzipped = testing::gzip(proto);
  const std::string zstded = testing::zstd(proto);
  const std::string json = testing::otlp_json(request_of(Signal::traces, 3));
  const std::string invalid_traces(kInvalidTracesText);
  // `form` chooses only the headers; the body is given separately, so a case can send bytes that
  // contradict its headers.
  struct Case {
    const char* name;
    Signal signal;
    Form form;
    std::string body;
    unsigned status;
    std::string text;
  };
  // A gzip stream ends in a CRC-32 and a four-byte length, so cutting four bytes off leaves all
  // the data but not the end. The bytes 0a ff ff ff 0f decompress well and then announce a field
  // of 33,554,431 bytes, of which none follow, hence the text for invalid traces and not the one
  // for compression. The non-hex trace id has the right length of 32: 31 zeros and an x. The bombs
  // decode to 1 GiB and get 413, as they are well formed but too large.
  const Case cases[] = {
      {"gzip cut short", Signal::traces, Form::gzip, gzipped.substr(0, gzipped.size() - 4), 400,
       std::string(kInvalidCompressedText)},
      {"zstd cut short", Signal::traces, Form::zstd, zstded.substr(0, zstded.size() - 1), 400,
       std::string(kInvalidCompressedText)},
      {"gzip with trailing garbage", Signal::traces, Form::gzip, gzipped + "\n", 400,
       std::string(kInvalidCompressedText)},
      {"zstd with trailing garbage", Signal::traces, Form::zstd, zstded + "tail", 400,
       std::string(kInvalidCompressedText)},
      {"gzip header on plain protobuf", Signal::traces, Form::gzip, proto, 400,
       std::string(kInvalidCompressedText)},
      {"gzip of bytes that are not protobuf", Signal::traces, Form::gzip,
       testing::gzip("\x0a\xff\xff\xff\x0f"), 400, invalid_traces},
      {"JSON with a short span id", Signal::traces, Form::json,
       [&] {
         // Editing the parsed document keeps it valid JSON, so the six-digit id, three bytes where
         // eight are needed, is the only reason for the refusal.
         nlohmann::json document = nlohmann::json::parse(json);
         document["resourceSpans"][0]["scopeSpans"][0]["spans"][1]["spanId"] = "ABCDEF";
         return document.dump();
       }(),
       400, invalid_traces},
      {"JSON cut short", Signal::traces, Form::json, json.substr(0, json.size() - 1), 400,
       invalid_traces},
      {"protobuf sent as JSON", Signal::traces, Form::json, proto, 400, invalid_traces},
      {"metrics JSON that is not OTLP", Signal::metrics, Form::json, R"({"resourceMetrics":[1]})",
       400, std::string(kInvalidMetricsText)},
      {"logs JSON with a non-hex trace id", Signal::logs, Form::json,
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"1","traceId":")" +
           std::string(31, '0') + "x\"}]}]}]}",
       400, std::string(kInvalidLogsText)},
      {"gzip bomb", Signal::logs, Form::gzip, testing::gzip_bomb(1ull << 30), 413,
       std::string(http::kBodyTooLargeText)},
      {"zstd bomb", Signal::metrics, Form::zstd, testing::zstd_bomb(1ull << 30), 413,
       std::string(http::kBodyTooLargeText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(call(c.signal, c.body, headers_for(c.form)), c.status, c.text);
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ExportEncodingsTest, WithoutTheKeysEveryNewFormIsRefusedAsBefore) {
  start(Config{});
  for (Signal signal : kSignals) {
    const google::protobuf::Message& request = request_of(signal, 2);
    for (Form form : {Form::gzip, Form::zstd, Form::json, Form::gzip_json}) {
      SCOPED_TRACE(::testing::Message() << signal_name(signal) << " as " << form_name(form));
      // The bodies are well formed, so only the settings refuse them. Gzipped JSON fails on both
      // headers and gets the text for compression, because the encoding is checked before the
      // type.
      expect_answer(call(signal, body_for(form, request), headers_for(form)), 415,
                    form == Form::json ? kContentTypeText : kCompressedText);
    }
  }
  EXPECT_TRUE(stored().empty());
}

// -- The limit on spans and log records -----------------------------------------------------------

TEST_F(ExportEncodingsTest, MaxExportRecordsReplacesTheBatchPointLimitForSpansAndLogRecords) {
  Config config = with_everything_accepted();
  config.max_export_records = 512;
  config.span_log_writes = SpanLogWrites::bulk;
  start(config);
  struct Case {
    Signal signal;
    int records;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {Signal::traces, 512, 200, ""},
      {Signal::logs, 512, 200, ""},
      {Signal::traces, 513, 413, kTooManySpansText},
      {Signal::logs, 513, 413, kTooManyLogRecordsText},
  };
  // The cases share a store, so objects add up: 512 after the first, 1024 after the second, and
  // still 1024 after the two refusals.
  std::size_t expected_objects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << signal_name(c.signal) << " " << c.records);
    const http::HttpAnswer answer = call(
        c.signal, request_of(c.signal, c.records).SerializeAsString(), headers_for(Form::protobuf));
    expect_answer(answer, c.status, c.text,
                  c.status == 200 ? kProtobufContentType : http::kTextContentType);
    if (c.status == 200)
      expected_objects += static_cast<std::size_t>(c.records);
    EXPECT_EQ(stored().size(), expected_objects);  // whole, or nothing of it
  }
  // The write groups are cut as before: min(max_batch_points, 100) records each.
  EXPECT_EQ(store_->call_count(devstore::Method::BulkWrite), 2u * 6u);
}

// The top of the range: 8,192 spans pass the limit and reach the store (which refuses the first
// group here, so the export ends 503 after one call instead of 8,192 stored objects); 8,193 are
// refused before any store call.
TEST_F(ExportEncodingsTest, TheLargestExportRecordLimitHolds) {
  Config config = with_everything_accepted();
  config.max_export_records = kMaxExportRecords;
  config.span_log_writes = SpanLogWrites::bulk;
  start(config);
  // The failure waits for the first BulkWrite, whichever export makes it. The export over the
  // limit makes none, so it is still there for the second.
  store_->fail_next(devstore::Method::BulkWrite, 1, grpc::StatusCode::PERMISSION_DENIED);
  const int limit = static_cast<int>(kMaxExportRecords);
  expect_answer(call(Signal::traces, traces_request(limit + 1).SerializeAsString(),
                     headers_for(Form::protobuf)),
                413, kTooManySpansText);
  EXPECT_EQ(store_->call_count(devstore::Method::BulkWrite), 0u);
  expect_answer(call(Signal::traces, testing::zstd(traces_request(limit).SerializeAsString()),
                     headers_for(Form::zstd)),
                503, kTracesNotStoredText);
  // One call means that the failed group was neither retried nor followed by the other groups of
  // the 8,192 spans.
  EXPECT_EQ(store_->call_count(devstore::Method::BulkWrite), 1u);
  EXPECT_EQ(log_.lines().size(), 1u);  // the failure event of the 503
}

}  // namespace
}  // namespace tarn::receiver
