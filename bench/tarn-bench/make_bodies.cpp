// tarn-bench make-bodies: fixed, repeatable OTLP export bodies of metrics, spans or log records,
// as an instrumented HTTP service's SDK sends them.
#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tarn/bench/otlp_bodies.hpp"
#include "tool.hpp"

namespace tarn::bench {

namespace {

namespace fs = std::filesystem;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;

// The bytes of standard base64 text (padding and anything else ends it).
std::string base64_bytes(std::string_view text) {
  // A character's position in this string is its 6-bit value.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos)
      break;
    // Each character adds 6 bits at the low end, and a byte leaves from the top once 8 are
    // waiting. "TWE=": T is 19 and W is 22, giving 1238 with 12 bits, and 1238 >> 4 is 77, 'M'; E
    // is 4 and completes 97, 'a'; '=' ends the text. Older bits shifted out of `bits` do no harm,
    // since at most the low 12 are still needed.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

// OTLP/JSON as an SDK writes it: protobuf's JSON form (lowerCamelCase names, enums as integers,
// 64-bit integers as text) with every trace and span identifier as hexadecimal text instead of
// base64. These bodies hold no attribute or body whose text is such a member, so the members
// are found in the text itself.
std::string json_form(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_enums_as_ints = true;
  // Empty text stands for failure here and in gzip_form; make_bodies tests for it.
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok())
    return {};
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    // Finds the nearest of the three members from `at` on. npos is the largest value, so a name
    // that does not occur never wins the comparison. The opening quote in each name keeps it from
    // matching the tail of a longer member name.
    std::size_t next = std::string_view::npos;
    std::string_view member;
    for (std::string_view name : {"\"traceId\":\"", "\"spanId\":\"", "\"parentSpanId\":\""}) {
      const std::size_t found = text.find(name, at);
      if (found < next) {
        next = found;
        member = name;
      }
    }
    if (next == std::string_view::npos)
      break;
    const std::size_t value = next + member.size();
    const std::size_t end = text.find('"', value);
    // Copies everything since the last identifier, up to and including the opening quote of this
    // value.
    out.append(text, at, value - at);
    static constexpr char kDigits[] = "0123456789abcdef";
    // Going through the raw bytes changes the length: an 8-byte identifier is 12 base64
    // characters, padding included, and becomes 16 hexadecimal digits.
    for (unsigned char byte : base64_bytes(std::string_view(text).substr(value, end - value))) {
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
    // Resumes on the closing quote, which the next append copies; stepping past it would lose it.
    at = end;
  }
  out.append(text, at);
  return out;
}

// The gzip form (zlib's default level), as an SDK's gzip compression writes it.
std::string gzip_form(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapping.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can take the
  // whole input; the text is cut to the real length afterwards.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

// The body of one request in the form asked for.
template <class Request>
std::string in_form(const Request& request, std::string_view form) {
  // Any form other than json and gzip comes out as plain protobuf, so the name has to be checked
  // before, as make_bodies does.
  if (form == "json")
    return json_form(request);
  std::string bytes = request.SerializeAsString();
  return form == "gzip" ? gzip_form(bytes) : bytes;
}

// Picks each value by remainder, so the attributes depend on nothing but the two numbers. Point 7
// of body 0 gets "/api/cart" (7 % 5 = 2), POST (7 / 5 = 1), 201 (7 % 6 = 1), shop-1 and version
// "2". Within one body the combination repeats after 60 points; the body number shifts only the
// status code. `point` must not be negative, as it indexes the tables.
void add_point_attributes(Attributes* list, uint64_t body, int point) {
  static constexpr const char* kRoutes[] = {"/api/orders", "/api/orders/{id}", "/api/cart",
                                            "/api/users/{id}", "/healthz"};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  static constexpr int64_t kStatuses[] = {200, 201, 204, 400, 404, 500};
  add_attribute(list, "http.route", kRoutes[point % 5]);
  add_attribute(list, "http.request.method", kMethods[(point / 5) % 4]);
  add_attribute(list, "http.response.status_code", kStatuses[(point + body) % 6]);
  add_attribute(list, "server.address", "shop-" + std::to_string(point % 3) + ".internal");
  add_attribute(list, "network.protocol.version", point % 2 == 0 ? "1.1" : "2");
}

// The resource every body carries (8 attributes, as an SDK sends them) and a scope.
Origin bench_origin(const char* scope_name) {
  Origin origin;
  auto* attributes = origin.resource.mutable_attributes();
  add_attribute(attributes, "service.name", "checkout");
  add_attribute(attributes, "service.version", "2.14.1");
  add_attribute(attributes, "service.instance.id", "7f3c9a52-1d6e-4b8a-9e0f-3b2a1c5d8e47");
  add_attribute(attributes, "host.name", "node-17.bench.internal");
  add_attribute(attributes, "deployment.environment", "production");
  add_attribute(attributes, "process.pid", int64_t{41233});
  add_attribute(attributes, "telemetry.sdk.name", "opentelemetry");
  add_attribute(attributes, "telemetry.sdk.language", "cpp");
  origin.schema_url = "https://opentelemetry.io/schemas/1.24.0";
  origin.scope_name = scope_name;
  origin.scope_version = "1.24.0";
  return origin;
}

// Body `index` covers the second start + index; its items lie 1 ms apart inside it (10 µs apart
// beyond 1000 items).
uint64_t item_time_ns(uint64_t index, uint64_t start_seconds, uint64_t item, uint64_t items) {
  // Body 2 from second 100 puts item 5 of 100 at 102 s + 5 ms. At 1000 items the last lies at 999
  // ms, just before the next body's second.
  const uint64_t step = items > 1000 ? 10'000ull : 1'000'000ull;
  return (start_seconds + index) * 1'000'000'000ull + item * step;
}

// `point` runs on through all three metrics, while `i` starts again in each. Times and attributes
// follow `point`, so no two points of a body share a time, whichever metric they belong to.
std::string make_metrics_body(uint64_t index, uint64_t start_seconds, uint64_t items,
                              std::string_view form) {
  // Built on the first call and shared by all later bodies, as nothing in it depends on the
  // arguments.
  static const Origin origin = bench_origin("io.opentelemetry.http");
  MetricsRequest request;
  auto* scope_metrics = add_scope(request, origin);

  // 35 % of the points in each of two gauges, the rest in a histogram.
  const uint64_t per_gauge = items * 35 / 100;
  // One start for every point of every body, a minute before the first body's second, so that it
  // precedes all the point times.
  const uint64_t start_ns = start_seconds * 1'000'000'000ull - 60'000'000'000ull;
  int point = 0;
  for (const char* name : {"http.server.active_requests", "process.cpu.utilization"}) {
    auto* metric = scope_metrics->add_metrics();
    metric->set_name(name);
    // `point` is 0 only while the first gauge is set up. This relies on the first gauge getting at
    // least one point, which the minimum of 3 items ensures (3 * 35 / 100 = 1).
    metric->set_unit(point == 0 ? "{request}" : "1");
    metric->set_description("A gauge of the benchmark");
    auto* gauge = metric->mutable_gauge();
    for (uint64_t i = 0; i < per_gauge; ++i, ++point) {
      auto* p = gauge->add_data_points();
      add_point_attributes(p->mutable_attributes(), index, point);
      p->set_start_time_unix_nano(start_ns);
      p->set_time_unix_nano(
          item_time_ns(index, start_seconds, static_cast<uint64_t>(point), items));
      // Values run from 0 to 24 in steps of 0.25: body 2 with i = 5 gives 19 * 0.25 = 4.75.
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
  // The histogram takes what rounding leaves over, so the total is exactly `items`: 35 + 35 + 30
  // for 100, and 1 + 1 + 1 for 3.
  for (uint64_t i = 0; i < items - 2 * per_gauge; ++i, ++point) {
    auto* p = histogram->add_data_points();
    add_point_attributes(p->mutable_attributes(), index, point);
    p->set_start_time_unix_nano(start_ns);
    p->set_time_unix_nano(item_time_ns(index, start_seconds, static_cast<uint64_t>(point), items));
    // One more count than bounds, 13 for 12: the last bucket holds what lies above 5.0. For body 0
    // and i = 0 the counts are 0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 0, 3, together 58.
    uint64_t counts[std::size(kBounds) + 1];
    for (std::size_t b = 0; b < std::size(counts); ++b)
      counts[b] = (index + b * 3 + i) % 11;
    set_buckets(p, kBounds, counts);
    // Reads the count that set_buckets has just stored, so it must come after that call; a count
    // of 58 gives a sum of 2.436.
    p->set_sum(0.042 * static_cast<double>(p->count()));
    p->set_min(0.001);
    p->set_max(4.2);
  }
  return in_form(request, form);
}

std::string make_traces_body(uint64_t index, uint64_t start_seconds, uint64_t items,
                             std::string_view form) {
  static const Origin origin = bench_origin("io.opentelemetry.http");
  TracesRequest request;
  auto* scope_spans = add_scope(request, origin);
  for (uint64_t i = 0; i < items; ++i) {
    auto* span = scope_spans->add_spans();
    span->set_trace_id(derived_identifier(index, i / 4, 1, 16));  // four spans a trace
    span->set_span_id(derived_identifier(index, i, 2, 8));
    // Derives the parent from the same triple that gave the first span of the group its own
    // identifier, so the link holds without a lookup. Span 6 is in trace 6 / 4 = 1 and has span 4
    // as its parent; spans 0, 4, 8 and so on are roots and have none. The item numbers and salt 2
    // must match the set_span_id call above.
    if (i % 4 != 0)
      span->set_parent_span_id(derived_identifier(index, i - i % 4, 2, 8));
    span->set_name(i % 4 == 0 ? "GET /api/orders/{id}" : "SELECT orders");
    span->set_kind(i % 4 == 0 ? otlp_trace::Span::SPAN_KIND_SERVER
                              : otlp_trace::Span::SPAN_KIND_CLIENT);
    const uint64_t start = item_time_ns(index, start_seconds, i, items);
    span->set_start_time_unix_nano(start);
    // A span lasts at least 750 µs, so its event at 500 µs falls inside it.
    span->set_end_time_unix_nano(start + 750'000ull + i * 1'000ull);
    auto* attributes = span->mutable_attributes();
    add_point_attributes(attributes, index, static_cast<int>(i));
    // The sixth attribute, beside the five shared with metric points: span 5 of body 2 gets
    // "/api/orders/2005".
    add_attribute(attributes, "url.path", "/api/orders/" + std::to_string(index * 1000 + i));
    auto* event = span->add_events();
    event->set_time_unix_nano(start + 500'000ull);
    event->set_name("orders.loaded");
    add_attribute(event->mutable_attributes(), "orders.count", static_cast<int64_t>(i % 17));
    span->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_OK);
  }
  return in_form(request, form);
}

std::string make_logs_body(uint64_t index, uint64_t start_seconds, uint64_t items,
                           std::string_view form) {
  static const Origin origin = bench_origin("io.opentelemetry.logs");
  LogsRequest request;
  auto* scope_logs = add_scope(request, origin);
  static constexpr const char* kSeverities[] = {"INFO", "WARN", "ERROR"};
  for (uint64_t i = 0; i < items; ++i) {
    auto* record = scope_logs->add_log_records();
    const uint64_t time = item_time_ns(index, start_seconds, i, items);
    record->set_time_unix_nano(time);
    record->set_observed_time_unix_nano(time + 20'000ull);
    // Gives 9, 13 and 17, the OTLP numbers for INFO, WARN and ERROR, in step with the texts in
    // kSeverities.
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
    // Salts 3 and 4 differ from the 1 and 2 used for spans, so log identifiers come from triples
    // of their own. Each record gets its own trace here, not one shared by four.
    record->set_trace_id(derived_identifier(index, i, 3, 16));
    record->set_span_id(derived_identifier(index, i, 4, 8));
    record->set_flags(1);
  }
  return in_form(request, form);
}

}  // namespace

// All options are checked before the directory is created, so a usage error leaves nothing on
// disk. Bodies are then made and written one at a time, and only one is held in memory; the first
// failure ends the run, and files already written stay.
int make_bodies(const Args& args) {
  auto out = args.text("--out");
  auto count = args.number("--count");
  auto start_seconds = args.number("--start-seconds");
  const std::string signal = args.text("--signal").value_or("metrics");
  // An --items that is given but is not a number becomes 0 and fails the range check below,
  // instead of quietly falling back to 100.
  const uint64_t items = args.text("--items") ? args.number("--items").value_or(0) : 100;
  if (!out || !count || !start_seconds || *count == 0 || *count > 100000)
    return usage("make-bodies needs --out, --count (1..100000) and --start-seconds");
  if (items < 3 || items > 1'000'000)
    return usage("--items must lie in 3..1000000");
  const std::string form = args.text("--form").value_or("protobuf");
  if (form != "protobuf" && form != "json" && form != "gzip")
    return usage("--form is protobuf, json or gzip");
  // The three makers share one signature, so the signal is settled once and the loop below is the
  // same for each.
  std::string (*make)(uint64_t, uint64_t, uint64_t, std::string_view) = nullptr;
  if (signal == "metrics")
    make = &make_metrics_body;
  else if (signal == "traces")
    make = &make_traces_body;
  else if (signal == "logs")
    make = &make_logs_body;
  else
    return usage("--signal is metrics, traces or logs");
  std::error_code error;
  // A directory that already exists is no error.
  fs::create_directories(*out, error);
  if (error)
    return failure("cannot create " + *out + ": " + error.message());
  const char* extension = form == "json" ? "json" : form == "gzip" ? "pb.gz" : "pb";
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    char name[32];
    // Five digits cover the largest index, 99999, so the names sort in the order the bodies were
    // made: body 7 is body-00007.pb.
    std::snprintf(name, sizeof name, "body-%05llu.%s", static_cast<unsigned long long>(i),
                  extension);
    std::ofstream file(fs::path(*out) / name, std::ios::binary | std::ios::trunc);
    std::string body = make(i, *start_seconds, items, form);
    if (body.empty())
      return failure(std::string("cannot make ") + name);
    bytes += body.size();
    file.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing flushes what is still buffered, so the one test after it catches a failed open,
    // write or flush alike.
    file.close();
    if (!file)
      return failure(std::string("cannot write ") + name);
  }
  // The byte total is of the bodies as written, so for gzip it is the compressed size.
  std::printf("bodies=%llu items_per_body=%llu bytes=%llu\n",
              static_cast<unsigned long long>(*count), static_cast<unsigned long long>(items),
              static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace tarn::bench
