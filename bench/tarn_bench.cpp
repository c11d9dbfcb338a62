// tarn-bench: the helper of scripts/bench-end-to-end and scripts/bench-cost.
//
//   tarn-bench make-bodies --out DIR --count N --start-seconds S [--signal metrics|traces|logs]
//                          [--items K]
//       writes N distinct OTLP export bodies (body-00000.pb ...) of K items each (default 100):
//       metrics: points over three metrics (two gauges, one histogram), points of 5 attributes;
//       traces: server spans of 6 attributes with one event; logs: records with a text body and
//       4 attributes. Every body has a resource of 8 attributes and one scope; times and
//       identifiers differ from body to body and item to item, so every item is a new object.
//   tarn-bench post --address HOST:PORT --bodies DIR --connections C --max-requests N
//                   --max-seconds T [--path /v1/metrics] [--transport http|grpc]
//       POSTs the bodies (each at most once) to the path over C keep-alive HTTP/1.1
//       connections, until N requests are sent or T seconds have passed. With --transport grpc
//       the bodies go as OTLP/gRPC export calls (the service of the path's signal) over C
//       connections of their own; an OK call counts as status 200, any other code c as 1000 + c.
//   tarn-bench bulk-write --store HOST:PORT --client-id ID --client-secret-file FILE
//                         --tenant T --bucket B --objects DIR --concurrency C --group G
//                         [--group-bytes B] --max-seconds T
//       writes every file under DIR (key = its path below DIR) to the store with BulkWrite, at
//       most G objects and B body bytes a call (as the collector groups metric points), C calls
//       at once, until done or T seconds have passed.
//   tarn-bench put-objects --store HOST:PORT --client-id ID --client-secret-file FILE
//                          --tenant T --bucket B --objects DIR --concurrency C --max-seconds T
//       writes every file under DIR through the put sequence (StartPut, one Put message with the
//       whole body, PutEnd), one object after another on each of C threads, as the collector
//       writes spans and log records.
//
// bulk-write and put-objects are the floor of scripts/bench-cost: plain synchronous grpc++ calls
// with no HTTP and no normalization; their cpu_seconds figure is this process's utime + stime
// (/proc/self/stat) over the timed writes alone, objects read and token exchanged before.
//
// Each command prints one line of key=value figures on standard output; failures go to standard
// error with exit status 1 (2 for usage errors). Only loopback addresses are accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "drevon/message_limits.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/testing.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::testing::read_file;
namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Command line

class Args {
 public:
  // Options start at argv[2], after the program name and the command. They are taken in pairs, so
  // a last name without a value is not stored, and a name given twice keeps its last value.
  Args(int argc, char** argv) {
    for (int i = 2; i + 1 < argc; i += 2)
      values_[argv[i]] = argv[i + 1];
    // Remembers an unpaired argument, which the loop above drops silently. main refuses the
    // command line on it before any command runs.
    odd_ = (argc - 2) % 2 != 0;
  }
  bool odd() const { return odd_; }
  std::optional<std::string> text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end())
      return std::nullopt;
    return it->second;
  }
  // Accepts plain decimal digits only: no sign, space or unit. The result is empty both for a
  // missing option and for a malformed one, so a caller with a default has to ask text() first to
  // tell the two apart.
  std::optional<uint64_t> number(const std::string& name) const {
    auto value = text(name);
    // 18 digits reach at most 999999999999999999, which fits in 64 bits, so stoull below cannot
    // throw.
    if (!value || value->empty() || value->size() > 18 ||
        value->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(*value);
  }

 private:
  std::map<std::string, std::string> values_;
  bool odd_ = false;
};

// Returns the exit status as well as printing, so that a command can end with `return usage(...)`.
int usage(const char* what) {
  std::fprintf(stderr, "tarn-bench: %s (see the comment at the top of bench/tarn_bench.cpp)\n",
               what);
  return 2;
}

// Like usage, but for errors met while running: status 1, and no pointer to the option list.
int failure(const std::string& what) {
  std::fprintf(stderr, "tarn-bench: %s\n", what.c_str());
  return 1;
}

// "127.x.y.z:port" into a socket address; anything else (not loopback) is refused.
std::optional<sockaddr_in> loopback_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // At most five digits, so stoul cannot overflow; the range itself is checked further down.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // inet_pton takes dotted numbers only, so a host name such as localhost is refused and nothing
  // is looked up.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return std::nullopt;
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127)
    return std::nullopt;
  unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535)
    return std::nullopt;
  address.sin_port = htons(static_cast<uint16_t>(number));
  return address;
}

// ---------------------------------------------------------------------------------------------
// make-bodies

void add_attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* list,
                   const std::string& key, const std::string& value) {
  auto* kv = list->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// The overload for integers; the type of the argument decides whether the value is sent as a
// string or as an int.
void add_attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* list,
                   const std::string& key, int64_t value) {
  auto* kv = list->Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(value);
}

// Derives five attributes from the item's position, so equal arguments give equal attributes.
// Point 7 of body 2 gets route 7 % 5 = 2 (/api/cart), method 7 / 5 % 4 = 1 (POST), status (7 + 2)
// % 6 = 3 (400), server shop-1 and protocol 2. Within a body the combination repeats every 60
// points; beyond that, points of one metric differ by their time.
void add_point_attributes(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* list,
                          uint64_t body, int point) {
  static constexpr const char* kRoutes[] = {"/api/orders", "/api/orders/{id}", "/api/cart",
                                            "/api/users/{id}", "/healthz"};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  static constexpr int64_t kStatuses[] = {200, 201, 204, 400, 404, 500};
  add_attribute(list, "http.route", kRoutes[point % 5]);
  // The method moves on only after all five routes were used, so 20 points in a row cover every
  // pair of route and method.
  add_attribute(list, "http.request.method", kMethods[(point / 5) % 4]);
  add_attribute(list, "http.response.status_code", kStatuses[(point + body) % 6]);
  add_attribute(list, "server.address", "shop-" + std::to_string(point % 3) + ".internal");
  add_attribute(list, "network.protocol.version", point % 2 == 0 ? "1.1" : "2");
}

// The resource every body carries: 8 attributes, as an SDK sends them.
void fill_resource(opentelemetry::proto::resource::v1::Resource* resource) {
  auto* attributes = resource->mutable_attributes();
  add_attribute(attributes, "service.name", "checkout");
  add_attribute(attributes, "service.version", "2.14.1");
  add_attribute(attributes, "service.instance.id", "7f3c9a52-1d6e-4b8a-9e0f-3b2a1c5d8e47");
  add_attribute(attributes, "host.name", "node-17.bench.internal");
  add_attribute(attributes, "deployment.environment", "production");
  add_attribute(attributes, "process.pid", int64_t{41233});
  add_attribute(attributes, "telemetry.sdk.name", "opentelemetry");
  add_attribute(attributes, "telemetry.sdk.language", "cpp");
}

constexpr const char* kSchemaUrl = "https://opentelemetry.io/schemas/1.24.0";

// Body `index` covers the second start + index; its items lie 1 ms apart inside it (10 µs apart
// beyond 1000 items).
uint64_t item_time_ns(uint64_t index, uint64_t start_seconds, uint64_t item, uint64_t items) {
  // 1000 items at 1 ms fill exactly one second, the last at 999 ms. With the 10 µs step a body
  // stays inside its second up to 100000 items. Item 5 of body 2 in a small body lies at start +
  // 2.005 s.
  const uint64_t step = items > 1000 ? 10'000ull : 1'000'000ull;
  return (start_seconds + index) * 1'000'000'000ull + item * step;
}

std::string make_metrics_body(uint64_t index, uint64_t start_seconds, uint64_t items) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  fill_resource(resource_metrics->mutable_resource());
  resource_metrics->set_schema_url(kSchemaUrl);
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  scope_metrics->mutable_scope()->set_name("io.opentelemetry.http");
  scope_metrics->mutable_scope()->set_version("1.24.0");

  // 35 % of the points in each of two gauges, the rest in a histogram.
  const uint64_t per_gauge = items * 35 / 100;
  // One start time, 60 seconds before the first body, for every point of every body, so the
  // cumulative histograms all count from the same moment.
  const uint64_t start_ns = start_seconds * 1'000'000'000ull - 60'000'000'000ull;
  // Runs on across all three metrics instead of restarting, so no two points of a body share a
  // time.
  int point = 0;
  for (const char* name : {"http.server.active_requests", "process.cpu.utilization"}) {
    auto* metric = scope_metrics->add_metrics();
    metric->set_name(name);
    // The counter is 0 only while the first gauge is set up. That holds because make_bodies
    // refuses fewer than 3 items, so the first gauge has at least one point.
    metric->set_unit(point == 0 ? "{request}" : "1");
    metric->set_description("A gauge of the benchmark");
    auto* gauge = metric->mutable_gauge();
    for (uint64_t i = 0; i < per_gauge; ++i, ++point) {
      auto* p = gauge->add_data_points();
      add_point_attributes(p->mutable_attributes(), index, point);
      p->set_start_time_unix_nano(start_ns);
      p->set_time_unix_nano(item_time_ns(index, start_seconds, static_cast<uint64_t>(point), items));
      // Values run from 0 to 24 in steps of 0.25: body 2, point 3 of a gauge gives (14 + 3) % 97 =
      // 17, so 4.25.
      p->set_as_double(0.25 * static_cast<double>((index * 7 + i) % 97));
    }
  }
  auto* metric = scope_metrics->add_metrics();
  metric->set_name("http.server.request.duration");
  metric->set_unit("s");
  metric->set_description("Duration of HTTP server requests");
  auto* histogram = metric->mutable_histogram();
  histogram->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1,
                                       0.25,  0.5,  0.75,  1.0,  2.5,   5.0};
  for (uint64_t i = 0; i < items - 2 * per_gauge; ++i, ++point) {
    auto* p = histogram->add_data_points();
    add_point_attributes(p->mutable_attributes(), index, point);
    p->set_start_time_unix_nano(start_ns);
    p->set_time_unix_nano(item_time_ns(index, start_seconds, static_cast<uint64_t>(point), items));
    uint64_t count = 0;
    // `<=` is intended: 12 bounds make 13 buckets, the last one for values above 5.0. OTLP wants
    // exactly one more count than bounds.
    for (std::size_t b = 0; b <= std::size(kBounds); ++b) {
      // Fills the buckets with 0 to 10 each. For index 0 and i 0 they hold 0, 3, 6, 9, 1, 4, 7,
      // 10, 2, 5, 8, 0, 3, so the count is 58 and the sum 0.042 * 58 = 2.436.
      uint64_t n = (index + b * 3 + i) % 11;
      p->add_bucket_counts(n);
      count += n;
    }
    for (double bound : kBounds)
      p->add_explicit_bounds(bound);
    // The count must equal the total of the buckets, which is why it is added up in the loop and
    // not chosen apart.
    p->set_count(count);
    p->set_sum(0.042 * static_cast<double>(count));
    p->set_min(0.001);
    p->set_max(4.2);
  }
  return request.SerializeAsString();
}

// `bytes` bytes that differ for every (index, item, salt).
std::string identifier(uint64_t index, uint64_t item, uint64_t salt, std::size_t bytes) {
  std::string id(bytes, '\0');
  // Adding 1 keeps body 0 and item 0 from dropping out of the product. There is no random source:
  // the same arguments give the same bytes on every call, and make_traces_body relies on this to
  // name a parent span.
  uint64_t state = (index + 1) * 0x9E3779B97F4A7C15ull ^ (item + 1) * 0xC2B2AE3D27D4EB4Full ^ salt;
  // Each round mixes the state again and gives its lowest byte to the identifier.
  for (std::size_t i = 0; i < bytes; ++i) {
    state ^= state >> 29;
    state *= 0xBF58476D1CE4E5B9ull;
    state ^= state >> 32;
    // Only the first byte has its low bit forced on, which is enough: OTLP treats an identifier of
    // all zero bytes as invalid.
    id[i] = static_cast<char>((state & 0xFF) | (i == 0 ? 1 : 0));  // never all zero
  }
  return id;
}

std::string make_traces_body(uint64_t index, uint64_t start_seconds, uint64_t items) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  fill_resource(resource_spans->mutable_resource());
  resource_spans->set_schema_url(kSchemaUrl);
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name("io.opentelemetry.http");
  scope_spans->mutable_scope()->set_version("1.24.0");
  for (uint64_t i = 0; i < items; ++i) {
    auto* span = scope_spans->add_spans();
    // The salt keeps the kinds of identifier apart: 1 for traces and 2 for spans here, 3 and 4 in
    // the log records.
    span->set_trace_id(identifier(index, i / 4, 1, 16));  // four spans a trace
    span->set_span_id(identifier(index, i, 2, 8));
    // The first span of each four is the root and gets no parent. The others recompute its span
    // id, so item and salt must match the call above: span 6 belongs to trace 1 and names span 6 -
    // 2 = 4 as its parent.
    if (i % 4 != 0)
      span->set_parent_span_id(identifier(index, i - i % 4, 2, 8));
    span->set_name(i % 4 == 0 ? "GET /api/orders/{id}" : "SELECT orders");
    // The root is the server span; its three children are client spans.
    span->set_kind(i % 4 == 0 ? otlp_trace::Span::SPAN_KIND_SERVER
                              : otlp_trace::Span::SPAN_KIND_CLIENT);
    const uint64_t start = item_time_ns(index, start_seconds, i, items);
    span->set_start_time_unix_nano(start);
    // Spans last 750 µs plus 1 µs for each earlier item, so the event at 500 µs always falls
    // inside its span.
    span->set_end_time_unix_nano(start + 750'000ull + i * 1'000ull);
    auto* attributes = span->mutable_attributes();
    // The cast to int loses nothing, as make_bodies allows at most 1000000 items.
    add_point_attributes(attributes, index, static_cast<int>(i));
    // The number is index * 1000 + i, so body 3, item 7 gives /api/orders/3007. It stays distinct
    // between bodies up to 1000 items a body.
    add_attribute(attributes, "url.path", "/api/orders/" + std::to_string(index * 1000 + i));
    auto* event = span->add_events();
    event->set_time_unix_nano(start + 500'000ull);
    event->set_name("orders.loaded");
    add_attribute(event->mutable_attributes(), "orders.count", static_cast<int64_t>(i % 17));
    span->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_OK);
  }
  return request.SerializeAsString();
}

std::string make_logs_body(uint64_t index, uint64_t start_seconds, uint64_t items) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* resource_logs = request.add_resource_logs();
  fill_resource(resource_logs->mutable_resource());
  resource_logs->set_schema_url(kSchemaUrl);
  auto* scope_logs = resource_logs->add_scope_logs();
  scope_logs->mutable_scope()->set_name("io.opentelemetry.logs");
  scope_logs->mutable_scope()->set_version("1.24.0");
  static constexpr const char* kSeverities[] = {"INFO", "WARN", "ERROR"};
  for (uint64_t i = 0; i < items; ++i) {
    auto* record = scope_logs->add_log_records();
    const uint64_t time = item_time_ns(index, start_seconds, i, items);
    record->set_time_unix_nano(time);
    record->set_observed_time_unix_nano(time + 20'000ull);
    // Gives 9, 13 and 17 in turn, the OTLP numbers for INFO, WARN and ERROR. The text on the next
    // line uses the same i % 3, so number and text always agree.
    record->set_severity_number(static_cast<otlp_logs::SeverityNumber>(9 + 4 * (i % 3)));
    record->set_severity_text(kSeverities[i % 3]);
    record->mutable_body()->set_string_value(
        "order " + std::to_string(index * 1000 + i) +
        " checked out: 3 items, payment authorized, shipping label requested");
    auto* attributes = record->mutable_attributes();
    add_attribute(attributes, "code.function", "checkout::finish");
    add_attribute(attributes, "thread.id", static_cast<int64_t>(i % 8));
    add_attribute(attributes, "order.id", static_cast<int64_t>(index * 1000 + i));
    add_attribute(attributes, "http.route", "/api/orders/{id}");
    // Unlike the spans, each record has a trace of its own; the identifiers do not refer to any
    // span that make_traces_body writes.
    record->set_trace_id(identifier(index, i, 3, 16));
    record->set_span_id(identifier(index, i, 4, 8));
    record->set_flags(1);
  }
  return request.SerializeAsString();
}

int make_bodies(const Args& args) {
  auto out = args.text("--out");
  auto count = args.number("--count");
  auto start_seconds = args.number("--start-seconds");
  const std::string signal = args.text("--signal").value_or("metrics");
  // A missing --items means 100, while a malformed one becomes 0 and is refused by the range check
  // below instead of falling back to the default.
  const uint64_t items = args.text("--items") ? args.number("--items").value_or(0) : 100;
  if (!out || !count || !start_seconds || *count == 0 || *count > 100000)
    return usage("make-bodies needs --out, --count (1..100000) and --start-seconds");
  // Three is the least that gives each of the three metrics a point.
  if (items < 3 || items > 1'000'000)
    return usage("--items must lie in 3..1000000");
  // The generators share one signature, so the write loop does not need to know the signal. The
  // choice is made before the directory is created, so a wrong --signal leaves nothing behind.
  std::string (*make)(uint64_t, uint64_t, uint64_t) = nullptr;
  if (signal == "metrics")
    make = &make_metrics_body;
  else if (signal == "traces")
    make = &make_traces_body;
  else if (signal == "logs")
    make = &make_logs_body;
  else
    return usage("--signal is metrics, traces or logs");
  std::error_code error;
  // A directory that already exists is no error. Files with the same names are overwritten, but
  // extra ones from an earlier, larger run stay, and post would send them too.
  fs::create_directories(*out, error);
  if (error)
    return failure("cannot create " + *out + ": " + error.message());
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    char name[32];
    // Five digits cover the highest index, 99999, so sorting by name in post gives the bodies in
    // index order.
    std::snprintf(name, sizeof name, "body-%05llu.pb", static_cast<unsigned long long>(i));
    std::ofstream file(fs::path(*out) / name, std::ios::binary | std::ios::trunc);
    std::string body = make(i, *start_seconds, items);
    bytes += body.size();
    file.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing before the check flushes the stream, so an error that shows up only at the flush,
    // such as a full disk, is caught as well.
    file.close();
    if (!file)
      return failure(std::string("cannot write ") + name);
  }
  std::printf("bodies=%llu items_per_body=%llu bytes=%llu\n",
              static_cast<unsigned long long>(*count), static_cast<unsigned long long>(items),
              static_cast<unsigned long long>(bytes));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// post: an HTTP/1.1 keep-alive load client

class Connection {
 public:
  // Only stores the address. The socket is opened by the first post, and again by the next one
  // after a failure or after the server asked to close. The object owns its descriptor, so it
  // cannot be copied, and it has no lock: each thread of post has its own.
  explicit Connection(const sockaddr_in& address) : address_(address) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The status of one POST, or 0 on a transport failure (the connection is then closed).
  int post(const std::string& head, const std::string& body) {
    if (fd_ < 0 && !open())
      return 0;
    // Head and body go out in one call without being joined first. The const_cast is needed
    // because iovec has no const form; writev only reads the data.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = head.size() + body.size();
    int part = 0;
    while (left > 0) {
      ssize_t n = ::writev(fd_, parts + part, 2 - part);
      // A signal interrupted the call before anything was written, so the same parts are tried
      // again.
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return fail();
      left -= static_cast<std::size_t>(n);
      std::size_t used = static_cast<std::size_t>(n);
      // A partial write is carried over to the next round. With a head of 100 bytes and a body of
      // 500, a write of 250 uses up the head, then moves 150 into the body and leaves 350.
      while (part < 2 && used >= parts[part].iov_len) {
        used -= parts[part].iov_len;
        ++part;
      }
      // When both parts are used up, part is 2 and parts[part] would lie beyond the array.
      if (part < 2) {
        parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + used;
        parts[part].iov_len -= used;
      }
    }
    return read_response();
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return false;
    int one = 1;
    // Turns off Nagle's algorithm, so the last small segment of a request is not held back and
    // does not distort the latency.
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return fail() != 0;
    timeval timeout{130, 0};  // beyond the collector's 120-second request deadline
    // With these timeouts a stalled read or write returns an error instead of blocking forever,
    // and post then reports it as a transport failure.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
      return fail() != 0;
    // fail() returns 0, so `fail() != 0` closes the socket and gives false in one expression.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
      return fail() != 0;
    // Bytes left over from an earlier connection must not be read as the start of the next
    // response.
    buffer_.clear();
    return true;
  }
  // May be called again on a closed connection, as the destructor does after a failure: the
  // descriptor is reset to -1, and that value is skipped.
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  // Gives back the 0 that post uses for a transport failure, so each error path can close and
  // return at once.
  int fail() {
    close();
    return 0;
  }
  // Adds whatever one read delivers to the buffer, which may be less or more than a header or a
  // body. An end of stream, a timeout and any other read error all give false.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  // Reads exactly one response: headers up to the blank line, then as many body bytes as
  // Content-Length says. What is beyond stays in the buffer.
  int read_response() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // A peer that never ends its headers is given up once more than 64 KiB have piled up.
      if (buffer_.size() > 65536 || !fill())
        return fail();
    }
    // Keeps the line break of the last header but not the blank line, which is erased from the
    // buffer together with the headers.
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // 12 characters is the length of "HTTP/1.1 200". The check makes sure that the status, read
    // from offset 9 below, is there.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0)
      return fail();
    int status = std::atoi(head.c_str() + 9);
    // Header names are case-insensitive, so the searches run on a lower-case copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    // The leading line break ties the match to the start of a header line, so a name that merely
    // ends in content-length does not count. 17 is the length of the searched text, so parsing
    // starts right after the colon. Without either header the length stays 0 and no body is read.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    else if (lower.find("\r\ntransfer-encoding:") != std::string::npos)
      return fail();  // the collector always sends a length; do not guess
    while (buffer_.size() < length) {
      if (!fill())
        return fail();
    }
    // The body itself is not looked at, but it has to be consumed, or the next response on this
    // connection would be parsed from the middle of it.
    buffer_.erase(0, length);
    // The status still counts; the next post opens a new connection.
    if (lower.find("\r\nconnection: close") != std::string::npos)
      close();
    return status;
  }

  sockaddr_in address_;
  int fd_ = -1;
  std::string buffer_;
};

// One OTLP/gRPC client connection: export calls one after another.
class GrpcConnection {
 public:
  GrpcConnection(const std::string& address, std::string method, int id) : method_(std::move(method)) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    // A different argument value for each connection keeps the channels from looking alike to
    // gRPC, which shares connections between channels of equal target and arguments.
    arguments.SetInt("tarn.bench.connection", id);
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    arguments.SetMaxSendMessageSize(64 << 20);
    stub_ = std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
  }
  // 200 for OK, 1000 + the code otherwise.
  int post(const std::string& body) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(150));
    // The body is already a serialized protobuf message, so it is sent as raw bytes through the
    // generic stub and is not parsed and encoded again within the measured time.
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    // The callback runs on a gRPC thread and writes through a reference to `done`. Waiting for the
    // future right below keeps that promise, the context and both buffers alive until the call is
    // over.
    stub_->UnaryCall(&context, method_, grpc::StubOptions(), &request, &response,
                     [&done](grpc::Status status) { done.set_value(std::move(status)); });
    const grpc::Status status = done.get_future().get();
    // The offset keeps gRPC codes apart from HTTP statuses in the same table: UNAVAILABLE, code
    // 14, shows as 1014.
    return status.ok() ? 200 : 1000 + static_cast<int>(status.error_code());
  }

 private:
  std::string method_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

// The OTLP/gRPC export method of an OTLP/HTTP path.
std::optional<std::string> grpc_method_of(std::string_view path) {
  if (path == "/v1/metrics")
    return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
  if (path == "/v1/traces")
    return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  if (path == "/v1/logs")
    return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
  return std::nullopt;
}

int post(const Args& args) {
  auto address_text = args.text("--address");
  auto bodies_dir = args.text("--bodies");
  auto connections = args.number("--connections");
  auto max_requests = args.number("--max-requests");
  auto max_seconds = args.number("--max-seconds");
  const std::string target = args.text("--path").value_or("/v1/metrics");
  const std::string transport = args.text("--transport").value_or("http");
  if (transport != "http" && transport != "grpc")
    return usage("--transport is http or grpc");
  // Looked up for both transports, but required for grpc only; over HTTP any absolute path will
  // do.
  const std::optional<std::string> grpc_method = grpc_method_of(target);
  if (transport == "grpc" && !grpc_method)
    return usage("--transport grpc needs --path /v1/metrics, /v1/traces or /v1/logs");
  if (!address_text || !bodies_dir || !connections || !max_requests || !max_seconds ||
      *connections == 0 || *connections > 256 || *max_seconds == 0)
    return usage(
        "post needs --address, --bodies, --connections (1..256), --max-requests and "
        "--max-seconds");
  // The path is pasted into the request line, where a space or a line break would end it early and
  // garble the request.
  if (target.empty() || target[0] != '/' || target.find_first_of(" \r\n") != std::string::npos)
    return usage("--path must be an absolute path");
  auto address = loopback_address(*address_text);
  if (!address)
    return usage("--address must be a loopback 127.x.y.z:port");

  std::vector<fs::path> paths;
  // Takes the .pb files directly in the directory and does not descend. A directory that cannot be
  // opened throws, and main turns that into a failure.
  for (const auto& entry : fs::directory_iterator(*bodies_dir))
    if (entry.is_regular_file() && entry.path().extension() == ".pb")
      paths.push_back(entry.path());
  // The iterator promises no order, so sorting makes a run with a smaller --max-requests take the
  // same bodies each time.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> bodies;
  for (const auto& path : paths) {
    auto body = read_file(path);
    if (!body)
      return failure("cannot read " + path.string());
    bodies.push_back(std::move(*body));
  }
  // Every body at most once, so that every accepted request adds distinct objects.
  const std::size_t requests = std::min<std::size_t>(*max_requests, bodies.size());
  // Also the case when --max-requests is 0.
  if (requests == 0)
    return failure("no bodies in " + *bodies_dir);

  // The heads are built before the clock starts, in the order of the bodies, so heads[i] belongs
  // to bodies[i].
  std::vector<std::string> heads;
  for (const auto& body : bodies)
    heads.push_back("POST " + target + " HTTP/1.1\r\nHost: " + *address_text +
                    "\r\nContent-Type: application/x-protobuf\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");

  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::map<int, uint64_t> statuses;  // 0: transport failure
  std::vector<double> latencies_ms;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(*max_seconds);
  std::vector<std::thread> threads;
  for (uint64_t c = 0; c < *connections; ++c) {
    // The number of the connection is captured by value, since the loop goes on changing c while
    // the thread starts.
    threads.emplace_back([&, c] {
      // Exactly one of the two is filled, according to the transport, and the loop below picks by
      // which one it is. Both live as long as the thread, so its requests reuse one connection.
      std::optional<Connection> connection;
      std::optional<GrpcConnection> grpc_connection;
      if (transport == "grpc")
        grpc_connection.emplace(*address_text, *grpc_method, static_cast<int>(c));
      else
        connection.emplace(*address);
      // Each thread counts for itself and merges once at its end, so the lock is never taken while
      // requests are being timed.
      std::map<int, uint64_t> mine;
      std::vector<double> my_latencies;
      for (;;) {
        // The time is checked only before a new request. One already under way is allowed to
        // finish, so the measured seconds can exceed --max-seconds.
        if (Clock::now() >= stop)
          break;
        // Hands each index to one thread only. The counter runs past the end, once for each thread
        // that finds no work left.
        std::size_t i = next.fetch_add(1);
        if (i >= requests)
          break;
        auto sent = Clock::now();
        int status = grpc_connection ? grpc_connection->post(bodies[i])
                                     : connection->post(heads[i], bodies[i]);
        // Failed requests are timed too, so the percentiles cover everything that was attempted.
        my_latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++mine[status];
      }
      std::lock_guard lock(mutex);
      for (auto [status, n] : mine)
        statuses[status] += n;
      latencies_ms.insert(latencies_ms.end(), my_latencies.begin(), my_latencies.end());
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t sent = 0;
  std::string status_list;
  // The map is ordered, so the list comes out by rising status, for example "0:2,200:98" for two
  // transport failures and 98 successes.
  for (auto [status, n] : statuses) {
    sent += n;
    status_list +=
        (status_list.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Takes the value at position q * n, rounded down, from the sorted latencies. With 10 of them
  // p50 is at index 5 and p99 at index 9. The min keeps the index inside the list, and an empty
  // list gives 0.
  auto quantile = [&](double q) {
    if (latencies_ms.empty())
      return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  const uint64_t ok = statuses.count(200) ? statuses[200] : 0;
  std::printf(
      "requests=%llu ok=%llu non_ok=%llu statuses=%s seconds=%.3f p50_ms=%.2f p99_ms=%.2f\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(ok),
      static_cast<unsigned long long>(sent - ok), status_list.c_str(), seconds, quantile(0.50),
      quantile(0.99));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// bulk-write and put-objects: plain synchronous clients of the store, the floor of bench-cost

// utime + stime of this process so far, in seconds, as /proc/PID/stat gives them for any process.
double process_cpu_seconds() {
  // If the file cannot be read or has no closing parenthesis, the result is 0 rather than an
  // error.
  auto stat = read_file("/proc/self/stat");
  if (!stat)
    return 0;
  // The second field is the program name in parentheses, which may itself hold spaces and
  // parentheses. Only the last one surely ends it, so the fields are counted from there.
  const auto close = stat->rfind(')');
  if (close == std::string::npos)
    return 0;
  // Skips the parenthesis and the space after it, so the first word read is field 3.
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 3 is the state
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What both floor clients share: the objects to write, read before the clock starts, and a
// channel with a bearer token.
struct StoreClient {
  std::string tenant;
  std::string bucket;
  std::vector<std::pair<std::string, std::string>> objects;  // key, body; sorted by key
  std::shared_ptr<grpc::Channel> channel;
  // The complete value of the authorization header, with the "Bearer " prefix, ready to be
  // attached to each call.
  std::string authorization;
  uint64_t concurrency = 0;
  uint64_t max_seconds = 0;
};

// Reads the common options, the objects and the secret, and exchanges the credentials. Returns
// the exit status on failure.
std::variant<StoreClient, int> open_store_client(const Args& args, const char* command) {
  auto store = args.text("--store");
  auto client_id = args.text("--client-id");
  auto secret_file = args.text("--client-secret-file");
  auto tenant = args.text("--tenant");
  auto bucket = args.text("--bucket");
  auto objects_dir = args.text("--objects");
  auto concurrency = args.number("--concurrency");
  auto max_seconds = args.number("--max-seconds");
  // Nothing below may dereference an option before this test has passed.
  if (!store || !client_id || !secret_file || !tenant || !bucket || !objects_dir || !concurrency ||
      !max_seconds || *concurrency == 0 || *concurrency > 256 || *max_seconds == 0)
    return usage((std::string(command) +
                  " needs --store, --client-id, --client-secret-file, --tenant, --bucket, "
                  "--objects, --concurrency (1..256) and --max-seconds")
                     .c_str());
  // The channel made below is not encrypted and carries the client secret, so a store on another
  // host is refused.
  if (!loopback_address(*store))
    return usage("--store must be a loopback 127.x.y.z:port");
  auto secret = read_file(*secret_file);
  if (!secret)
    return failure("cannot read the client secret file");
  // The test for an empty file comes first because back() on an empty string is undefined.
  if (!secret->empty() && secret->back() == '\n')
    secret->pop_back();

  StoreClient client;
  client.tenant = *tenant;
  client.bucket = *bucket;
  client.concurrency = *concurrency;
  client.max_seconds = *max_seconds;
  // Every object; the store's temporary files are skipped.
  std::error_code error;
  // increment reports an error through the code instead of throwing, and the loop then stops. The
  // check after the loop keeps a listing that was cut short from passing as complete.
  for (fs::recursive_directory_iterator it(*objects_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".devstore-tmp-"))
      continue;
    auto body = read_file(it->path());
    if (!body)
      return failure("cannot read " + it->path().string());
    // The key is the path below the directory with forward slashes: DIR/a/b.json becomes a/b.json.
    client.objects.emplace_back(fs::relative(it->path(), *objects_dir).generic_string(),
                                std::move(*body));
  }
  if (error)
    return failure("cannot list " + *objects_dir + ": " + error.message());
  if (client.objects.empty())
    return failure("no objects under " + *objects_dir);
  // Pairs compare by key first, so this puts the objects in key order whatever order the directory
  // gave. bulk_write therefore cuts the same groups on each run.
  std::sort(client.objects.begin(), client.objects.end());

  grpc::ChannelArguments channel_args;
  // gRPC limits received messages to 4 MiB unless told otherwise, so both directions are set to
  // the store's own limit.
  channel_args.SetMaxReceiveMessageSize(drevon::kMaxMessageBytes);
  channel_args.SetMaxSendMessageSize(drevon::kMaxMessageBytes);
  client.channel =
      grpc::CreateCustomChannel(*store, grpc::InsecureChannelCredentials(), channel_args);
  // The exchange uses the same channel as the later writes, so the connection is already set up
  // when the clock starts.
  auto credentials = drevon::v1::CredentialService::NewStub(client.channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
  drevon::v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(*client_id);
  request.set_client_secret(*secret);
  drevon::v1::AccessToken answer;
  grpc::Status status = credentials->ExchangeClientCredentials(&context, request, &answer);
  if (!status.ok())
    return failure("credential exchange failed with gRPC code " +
                   std::to_string(static_cast<int>(status.error_code())));
  client.authorization = "Bearer " + answer.access_token();
  return client;
}

// Runs `work(i)` for i in [0, tasks) on `threads` threads until done or `max_seconds` passed;
// returns the wall seconds and the CPU seconds of this process over that time.
template <class Work>
std::pair<double, double> timed_threads(uint64_t threads_wanted, std::size_t tasks,
                                        uint64_t max_seconds, Work work) {
  // The threads share one counter instead of fixed portions, so a slow call delays one thread
  // while the others take the remaining tasks.
  std::atomic<std::size_t> next{0};
  // The figure covers the whole process, gRPC's own threads included, so what ran before is
  // subtracted at the end.
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(max_seconds);
  std::vector<std::thread> threads;
  for (uint64_t c = 0; c < threads_wanted; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        if (Clock::now() >= stop)
          break;
        std::size_t i = next.fetch_add(1);
        if (i >= tasks)
          break;
        // All threads call the same `work` object at once, so whatever it changes must be atomic
        // or local to the call.
        work(i);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Taken after the joins, so calls still running when the time was up are included.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, process_cpu_seconds() - cpu_before};
}

int bulk_write(const Args& args) {
  auto opened = open_store_client(args, "bulk-write");
  if (auto* status = std::get_if<int>(&opened))
    return *status;
  StoreClient& client = std::get<StoreClient>(opened);
  auto group = args.number("--group");
  // Without the option there is no byte limit. A malformed number becomes 0 and is refused below.
  const uint64_t group_bytes =
      args.text("--group-bytes") ? args.number("--group-bytes").value_or(0) : UINT64_MAX;
  if (!group || *group == 0 || *group > 1000 || group_bytes == 0)
    return usage("bulk-write needs --group (1..1000); --group-bytes must be positive");

  // Groups as the collector cuts them: at most `group` objects and `group_bytes` body bytes.
  std::vector<drevon::v1::BulkWriteRequest> requests;
  uint64_t bytes = 0;
  for (const auto& [key, body] : client.objects) {
    // A new request starts when the last one is full or this body would push it over the byte
    // limit. With a limit of 100 and bodies of 60, 30, 20 and 10 bytes, the groups are 60 + 30 and
    // 20 + 10. A body larger than the limit still goes out, alone, because the byte test applies
    // only to a group that already has an item.
    if (requests.empty() || static_cast<uint64_t>(requests.back().items_size()) >= *group ||
        (requests.back().items_size() > 0 && bytes + body.size() > group_bytes)) {
      requests.emplace_back();
      bytes = 0;
    }
    auto* write = requests.back().add_items()->mutable_write();
    write->mutable_object()->set_tenant(client.tenant);
    write->mutable_object()->set_bucket(client.bucket);
    write->mutable_object()->set_key(key);
    // The body is copied into the request here, before the timing, so the timed part only
    // serializes and sends.
    write->set_body(body);
    write->set_content_type("application/json");
    write->set_write_mode(1);
    // Only body bytes count towards the limit; keys and other fields do not.
    bytes += body.size();
  }

  auto object_service = drevon::v1::ObjectService::NewStub(client.channel);
  std::atomic<uint64_t> calls{0}, failed_calls{0}, stored{0}, failed_items{0};
  auto [seconds, cpu_seconds] =
      timed_threads(client.concurrency, requests.size(), client.max_seconds, [&](std::size_t i) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", client.authorization);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        drevon::v1::BulkWriteResponse response;
        grpc::Status status = object_service->BulkWrite(&context, requests[i], &response);
        ++calls;
        const auto items = static_cast<uint64_t>(requests[i].items_size());
        // Without an OK status there are no outcomes to go by, so every item of the group counts
        // as failed.
        if (!status.ok()) {
          ++failed_calls;
          failed_items += items;
          return;
        }
        // An OK call can still hold items that were not stored; only an outcome with a receipt
        // counts. 10 items with 8 receipts add 8 to stored and 2 to failed_items.
        uint64_t receipts = 0;
        for (const auto& outcome : response.outcomes())
          receipts += outcome.has_receipt() ? 1 : 0;
        // The min keeps the unsigned subtraction below from wrapping if there were more receipts
        // than items.
        stored += std::min(receipts, items);
        failed_items += items - std::min(receipts, items);
      });
  // Groups that were never sent because the time ran out appear in neither stored nor
  // failed_items, so their sum can be below objects.
  std::printf(
      "objects=%llu stored=%llu failed_items=%llu calls=%llu failed_calls=%llu "
      "seconds=%.3f cpu_seconds=%.3f\n",
      static_cast<unsigned long long>(client.objects.size()),
      static_cast<unsigned long long>(stored.load()),
      static_cast<unsigned long long>(failed_items.load()),
      static_cast<unsigned long long>(calls.load()),
      static_cast<unsigned long long>(failed_calls.load()), seconds, cpu_seconds);
  return 0;
}

// The put sequence of one object, as the store client library runs it; the gRPC status of the
// first call that failed.
grpc::Status put_sequence(drevon::v1::ObjectService::Stub& stub, const StoreClient& client,
                          const std::string& key, const std::string& body) {
  // Makes a fresh context for each of the three calls, since gRPC does not allow one to be reused.
  // Each call has 20 seconds of its own.
  auto context = [&] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", client.authorization);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  };
  drevon::v1::StartPutRequest start;
  start.mutable_object()->set_tenant(client.tenant);
  start.mutable_object()->set_bucket(client.bucket);
  start.mutable_object()->set_key(key);
  start.set_content_type("application/json");
  start.set_write_mode(1);
  start.mutable_case_5();
  drevon::v1::PutToken first;
  grpc::Status status = stub.StartPut(context().get(), start, &first);
  if (!status.ok())
    return status;

  drevon::v1::PutToken second;
  {
    // Held in a variable because the stream uses it until Finish has returned; the inner block
    // then ends writer and context together, in that order.
    auto put_context = context();
    auto writer = stub.Put(put_context.get(), &second);
    drevon::v1::PutRequest message;
    *message.mutable_token() = first;
    message.set_data(body);
    writer->Write(message);
    // Tells the store that no more messages follow, so that it can answer. Finish then waits for
    // that answer and gives the status of the whole stream.
    writer->WritesDone();
    status = writer->Finish();
  }
  if (!status.ok())
    return status;

  drevon::v1::MutationReceipt receipt;
  // Commits with the token that the data stream returned, not with the one from StartPut.
  return stub.PutEnd(context().get(), second, &receipt);
}

int put_objects(const Args& args) {
  auto opened = open_store_client(args, "put-objects");
  if (auto* status = std::get_if<int>(&opened))
    return *status;
  StoreClient& client = std::get<StoreClient>(opened);
  auto stub = drevon::v1::ObjectService::NewStub(client.channel);
  std::atomic<uint64_t> stored{0}, failed{0};
  auto [seconds, cpu_seconds] = timed_threads(
      client.concurrency, client.objects.size(), client.max_seconds, [&](std::size_t i) {
        // Binds by reference, so neither key nor body is copied here.
        const auto& [key, body] = client.objects[i];
        if (put_sequence(*stub, client, key, body).ok())
          ++stored;
        else
          ++failed;
      });
  std::printf("objects=%llu stored=%llu failed=%llu calls=%llu seconds=%.3f cpu_seconds=%.3f\n",
              static_cast<unsigned long long>(client.objects.size()),
              static_cast<unsigned long long>(stored.load()),
              static_cast<unsigned long long>(failed.load()),
              static_cast<unsigned long long>(3 * (stored.load() + failed.load())), seconds,
              cpu_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage("no command");
  const std::string_view command = argv[1];
  Args args(argc, argv);
  // Has to come before the commands, as Args has already dropped the unpaired word and they would
  // not notice it.
  if (args.odd())
    return usage("options come in --name value pairs");
  try {
    if (command == "make-bodies")
      return make_bodies(args);
    if (command == "post")
      return post(args);
    if (command == "bulk-write")
      return bulk_write(args);
    if (command == "put-objects")
      return put_objects(args);
  } catch (const std::exception& e) {  // filesystem and thread errors of this small tool
    return failure(e.what());
  }
  // Each branch above returns, so this line is reached only when no command matched.
  return usage("unknown command");
}
