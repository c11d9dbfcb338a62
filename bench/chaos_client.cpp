// tarn-chaos-client: the load client and checker of scripts/chaos.
//
//   tarn-chaos-client run --collector 127.0.0.1:PORT --objects DIR --collector-id ID
//                         --seconds N [--workers K] [--rate R] [--seed S]
//                         [--request-budget SECONDS] [--max-batch-points P]
//                         [--max-batch-bytes B] [--check-after FILE]
//
// K workers (default 6) send OTLP/HTTP exports of all three signals (metrics, traces, logs in
// turn) over keep-alive HTTP/1.1 connections for N seconds, at most R requests a second in all
// (default 30; 0 for no limit). Every request carries records of its own: a request number and
// a run identifier in every record, fresh random trace and span identifiers. Like an OTLP SDK,
// a worker sends the identical request again after 429, 503 and 504 answers and after a lost
// connection, with exponential pauses (100 ms doubling to 2 s, jittered), until it is answered
// 200 or its budget (default 200 s from the first attempt) is spent. Any other answer is a
// failure of the run. No new request starts after N seconds; the ones under way finish.
//
// Then (with --check-after, once FILE exists: a collector with a spool is done draining; at
// most 900 s) every request answered 200 is checked against the store's files: its expected objects
// (key and canonical JSON bytes) are built with the collector's own normalization libraries,
// from the very bytes that were sent, and each must be the file DIR/<key>, byte for byte
// (DIR is the store's <root>/<tenant>/<bucket>).
//
// Prints key=value lines on standard output: requests, acknowledged, gave_up, refused,
// attempts, status_<code> and connection_errors, records_expected, records_verified,
// records_missing, records_different. Exit status 0 only when nothing was refused and every
// record of every acknowledged request is stored as expected; 1 otherwise; 2 for usage errors.
// Only loopback addresses are accepted; every wait and every loop is bounded.
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn/bench/args.hpp"
#include "tarn/bench/http_client.hpp"
#include "tarn/bench/otlp_bodies.hpp"
#include "tarn/metrics.hpp"
#include "tarn/signal.hpp"
#include "tarn/signals.hpp"
#include "tarn/testing.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::bench::add_attribute;
using tarn::testing::read_file;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------------------------
// Command line

struct Options {
  // Filled by parse_options and only read afterwards, so every worker thread can use the one
  // object without a lock. The zero in seconds means not given and fails the range check, while
  // the other numbers have usable defaults.
  sockaddr_in collector{};
  std::string host_header;
  fs::path objects;
  std::string collector_id;
  uint64_t seconds = 0;
  uint64_t workers = 6;
  uint64_t rate = 30;
  uint64_t seed = 1;
  uint64_t request_budget = 200;
  // Neither batch limit shapes the load. They are used only in the check, where expected_objects
  // hands them to split_metric_batches to rebuild the metric objects.
  uint64_t max_batch_points = 256;
  uint64_t max_batch_bytes = 262144;
  fs::path check_after;  // empty: check at once
};

// Returns the exit status for usage errors, so that main can print the message and leave in a
// single return statement.
int usage(const std::string& what) {
  std::fprintf(stderr, "tarn-chaos-client: %s (see the comment at the top of chaos_client.cpp)\n",
               what.c_str());
  return 2;
}

// Walks the pairs in the order given, so a repeated option keeps its last value. The first error
// stops the walk, fills `problem` and gives nothing; `problem` is left untouched on success.
std::optional<Options> parse_options(const tarn::bench::Args& args, std::string& problem) {
  Options options;
  bool have_collector = false;
  if (args.missing_value()) {
    problem = "missing value for " + *args.missing_value();
    return std::nullopt;
  }
  for (const auto& [name, value] : args.pairs()) {
    if (name == "--collector") {
      auto address = tarn::bench::loopback_address(value);
      if (!address) {
        problem = "--collector takes a loopback 127.x.y.z:port";
        return std::nullopt;
      }
      options.collector = *address;
      options.host_header = value;
      have_collector = true;
      continue;
    }
    if (name == "--objects") {
      options.objects = value;
      continue;
    }
    if (name == "--check-after") {
      options.check_after = value;
      continue;
    }
    if (name == "--collector-id") {
      options.collector_id = value;
      continue;
    }
    // Only names not handled above get here, and all of them take numbers. An unknown name leaves
    // the pointer null, and the test below must come before the store through it. Both kinds of
    // error share one message.
    uint64_t* target = name == "--seconds"            ? &options.seconds
                       : name == "--workers"          ? &options.workers
                       : name == "--rate"             ? &options.rate
                       : name == "--seed"             ? &options.seed
                       : name == "--request-budget"   ? &options.request_budget
                       : name == "--max-batch-points" ? &options.max_batch_points
                       : name == "--max-batch-bytes"  ? &options.max_batch_bytes
                                                      : nullptr;
    const auto number = tarn::bench::parse_number(value, 12);
    if (target == nullptr || !number) {
      problem = "unknown option or bad number: " + name + " " + value;
      return std::nullopt;
    }
    *target = *number;
  }
  // Runs after the loop because options may come in any order. A rate of 0 is deliberately not
  // rejected, since Pacer reads it as no limit.
  if (!have_collector || options.objects.empty() || options.collector_id.empty() ||
      options.seconds == 0 || options.seconds > 86400 || options.workers == 0 ||
      options.workers > 64 || options.request_budget == 0 || options.request_budget > 3600) {
    problem =
        "--collector, --objects, --collector-id and --seconds (1 to 86400) are required; "
        "--workers 1 to 64, --request-budget 1 to 3600";
    return std::nullopt;
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Requests

using tarn::Signal;

// Every value other than metrics and traces maps to the logs path. The views point at string
// literals, so they stay valid for the whole program.
constexpr std::string_view path_of(Signal signal) {
  return signal == Signal::metrics  ? "/v1/metrics"
         : signal == Signal::traces ? "/v1/traces"
                                    : "/v1/logs";
}

struct Request {
  Signal signal = Signal::metrics;
  uint64_t number = 0;
  std::string body;  // the encoded export, sent unchanged on every attempt
};

// Wall-clock time, as record timestamps need the Unix epoch. Pacing and budgets use the steady
// Clock instead, which does not jump when the system time is set.
uint64_t now_unix_nanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The resource of every body of a worker: the run and the worker that sent it.
tarn::bench::Origin chaos_origin(const std::string& run_id, uint64_t worker) {
  // The schema URL and scope version stay empty and are therefore left unset in the body;
  // metrics_body sets a scope version itself.
  tarn::bench::Origin origin;
  auto* attributes = origin.resource.mutable_attributes();
  add_attribute(attributes, "service.name", "chaos-client");
  add_attribute(attributes, "host.name", "chaos-host");
  add_attribute(attributes, "chaos.run", run_id);
  add_attribute(attributes, "chaos.worker", static_cast<int64_t>(worker));
  origin.scope_name = "tarn.chaos";
  return origin;
}

// Deals the points in turn to a gauge, a sum and a histogram, so 150 points make 50 of each. The
// three metrics are created first and filled through their pointers, which stay valid while more
// metrics are added because the repeated field holds its messages by pointer.
std::string metrics_body(std::mt19937_64& random, const tarn::bench::Origin& origin,
                         uint64_t number) {
  tarn::bench::MetricsRequest request;
  auto* scope_metrics = tarn::bench::add_scope(request, origin);
  scope_metrics->mutable_scope()->set_version("1");
  // Mostly small requests; every tenth has 150 points, more than one write group.
  const uint64_t points = number % 10 == 0 ? 150 : 1 + random() % 40;
  // One clock reading serves the whole body, and adding i nanoseconds gives each point a time of
  // its own.
  const uint64_t now = now_unix_nanos();
  auto* gauge = scope_metrics->add_metrics();
  gauge->set_name("chaos.gauge");
  gauge->set_unit("1");
  auto* sum = scope_metrics->add_metrics();
  sum->set_name("chaos.sum");
  sum->mutable_sum()->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum->mutable_sum()->set_is_monotonic(true);
  auto* histogram = scope_metrics->add_metrics();
  histogram->set_name("chaos.latency");
  histogram->set_unit("ms");
  histogram->mutable_histogram()->set_aggregation_temporality(
      otlp_metrics::AGGREGATION_TEMPORALITY_DELTA);
  for (uint64_t i = 0; i < points; ++i) {
    // Each case points this at its new point's attributes, so that the request and point numbers
    // are added in one place after the switch.
    tarn::bench::Attributes* attributes = nullptr;
    switch (i % 3) {
      case 0: {
        auto* point = gauge->mutable_gauge()->add_data_points();
        point->set_time_unix_nano(now + i);
        point->set_as_double(static_cast<double>(random() % 100000) / 7.0);
        attributes = point->mutable_attributes();
        break;
      }
      case 1: {
        auto* point = sum->mutable_sum()->add_data_points();
        point->set_start_time_unix_nano(now - 1'000'000'000);
        point->set_time_unix_nano(now + i);
        point->set_as_int(static_cast<int64_t>(random() % 1000000));
        attributes = point->mutable_attributes();
        break;
      }
      default: {
        auto* point = histogram->mutable_histogram()->add_data_points();
        point->set_start_time_unix_nano(now - 1'000'000'000);
        point->set_time_unix_nano(now + i);
        static constexpr double kBounds[] = {1.0, 5.0, 25.0};
        // One more count than bounds, the last being for values above 25. set_buckets also stores
        // the total as the point's count, so it must run before the sum is derived: counts 10, 20,
        // 5 and 0 give a count of 35 and a sum of 122.5.
        uint64_t counts[std::size(kBounds) + 1];
        for (uint64_t& count : counts)
          count = random() % 50;
        tarn::bench::set_buckets(point, kBounds, counts);
        point->set_sum(static_cast<double>(point->count()) * 3.5);
        attributes = point->mutable_attributes();
        break;
      }
    }
    add_attribute(attributes, "chaos.request", static_cast<int64_t>(number));
    add_attribute(attributes, "chaos.point", static_cast<int64_t>(i));
  }
  // A metric without points is refused; drop the kinds this request has none of.
  for (int m = scope_metrics->metrics_size() - 1; m >= 0; --m) {
    // Going from the last metric to the first keeps the remaining indexes right after a deletion.
    // With one point the histogram and then the sum go; with two only the histogram goes. The
    // gauge gets point 0 and there is at least one point, so it stays.
    const auto& metric = scope_metrics->metrics(m);
    const int count = metric.has_gauge()       ? metric.gauge().data_points_size()
                      : metric.has_sum()       ? metric.sum().data_points_size()
                      : metric.has_histogram() ? metric.histogram().data_points_size()
                                               : 0;
    if (count == 0)
      scope_metrics->mutable_metrics()->DeleteSubrange(m, 1);
  }
  return request.SerializeAsString();
}

// Builds one trace per request: the first span is the root and all later ones are its direct
// children, sharing the trace identifier drawn before the loop.
std::string traces_body(std::mt19937_64& random, const tarn::bench::Origin& origin,
                        uint64_t number) {
  tarn::bench::TracesRequest request;
  auto* scope_spans = tarn::bench::add_scope(request, origin);
  const std::string trace_id = tarn::bench::random_identifier(random, 16);
  const uint64_t spans = 1 + random() % 20;
  const uint64_t now = now_unix_nanos();
  std::string root_span_id;
  for (uint64_t i = 0; i < spans; ++i) {
    auto* span = scope_spans->add_spans();
    span->set_trace_id(trace_id);
    span->set_span_id(tarn::bench::random_identifier(random, 8));
    if (i == 0)
      root_span_id = span->span_id();
    else
      span->set_parent_span_id(root_span_id);
    span->set_name("chaos.operation." + std::to_string(i % 4));
    span->set_kind(static_cast<otlp_trace::Span_SpanKind>(1 + i % 5));
    // Each span lasts exactly 5 ms, shifted by i nanoseconds to keep the times distinct. With at
    // most 20 spans, the event time 1 ms before `now` falls inside its span.
    span->set_start_time_unix_nano(now - 5'000'000 + i);
    span->set_end_time_unix_nano(now + i);
    add_attribute(span->mutable_attributes(), "chaos.request", static_cast<int64_t>(number));
    add_attribute(span->mutable_attributes(), "chaos.span", static_cast<int64_t>(i));
    if (i % 3 == 0) {
      auto* event = span->add_events();
      event->set_time_unix_nano(now - 1'000'000);
      event->set_name("chaos.event");
      add_attribute(event->mutable_attributes(), "detail", "event of span " + std::to_string(i));
    }
    // Cycles through unset, ok and error; only the error spans, such as 2, 5 and 8, get a message.
    span->mutable_status()->set_code(static_cast<otlp_trace::Status_StatusCode>(i % 3));
    if (i % 3 == 2)
      span->mutable_status()->set_message("injected failure");
  }
  return request.SerializeAsString();
}

std::string logs_body(std::mt19937_64& random, const tarn::bench::Origin& origin, uint64_t number) {
  tarn::bench::LogsRequest request;
  auto* scope_logs = tarn::bench::add_scope(request, origin);
  const uint64_t records = 1 + random() % 20;
  const uint64_t now = now_unix_nanos();
  for (uint64_t i = 0; i < records; ++i) {
    auto* record = scope_logs->add_log_records();
    // Every fourth record (3, 7, 11 and so on) carries only its observed time, so the check also
    // covers entries without an event time.
    if (i % 4 != 3)
      record->set_time_unix_nano(now + i);
    record->set_observed_time_unix_nano(now + i + 1000);
    record->set_severity_number(static_cast<otlp_logs::SeverityNumber>(1 + i % 24));
    record->set_severity_text("INFO");
    record->mutable_body()->set_string_value("chaos request " + std::to_string(number) +
                                             " record " + std::to_string(i));
    add_attribute(record->mutable_attributes(), "chaos.request", static_cast<int64_t>(number));
    add_attribute(record->mutable_attributes(), "chaos.record", static_cast<int64_t>(i));
    // Even records get identifiers of their own, drawn at random and not taken from any span sent;
    // odd ones leave both fields empty.
    if (i % 2 == 0) {
      record->set_trace_id(tarn::bench::random_identifier(random, 16));
      record->set_span_id(tarn::bench::random_identifier(random, 8));
    }
  }
  return request.SerializeAsString();
}

// ---------------------------------------------------------------------------------------------
// The run

struct Totals {
  // Guards every field below while threads run. Workers update the totals and the progress thread
  // reads them under it; run() reads them without it only after joining both.
  std::mutex mutex;
  std::map<int, uint64_t> statuses;  // 0: connection errors
  // Counted when a request is finished, not when it starts, so it equals acknowledged plus gave_up
  // plus refused. `attempts` goes up on every post.
  uint64_t requests = 0;
  uint64_t attempts = 0;
  uint64_t gave_up = 0;
  uint64_t refused = 0;
  // Keeps whole requests with their bodies, because the check rebuilds the expected objects from
  // them. Memory use grows with the length and rate of the run.
  std::vector<Request> acknowledged;
  std::vector<std::string> refusals;  // the first few, for the report
};

// Decides two things in worker(): whether to send again, and afterwards whether a request that was
// not answered 200 counts as given up or as refused. Status 0 is HttpConnection's answer for any
// connection failure.
bool is_retryable(int status) {
  return status == 0 || status == 429 || status == 503 || status == 504;
}

// Hands out start times from one schedule shared by all workers. The atomic counter gives each
// caller a different slot without a lock.
class Pacer {
 public:
  Pacer(Clock::time_point start, uint64_t rate) : start_(start), rate_(rate) {}
  // The time the next request may start.
  Clock::time_point next() {
    if (rate_ == 0)
      return Clock::now();
    // Each slot is computed from its number rather than by adding a rounded interval, so rounding
    // errors do not pile up: at a rate of 30, slot 1 is at 33333 microseconds and slot 30 at
    // exactly one second. Slots missed while workers were busy lie in the past and are used
    // without waiting.
    const uint64_t n = issued_.fetch_add(1);
    return start_ + std::chrono::microseconds(n * 1'000'000 / rate_);
  }

 private:
  Clock::time_point start_;
  uint64_t rate_;
  std::atomic<uint64_t> issued_{0};
};

// Body of one load thread: takes a slot, builds a request, posts it until it is settled, and
// records the outcome in `totals`. The generator, connection and origin belong to this thread
// alone; the pacer, the numbers and the totals are shared.
void worker(const Options& options, const std::string& run_id, uint64_t index,
            Clock::time_point end, Pacer& pacer, std::atomic<uint64_t>& numbers, Totals& totals) {
  // Gives every worker a sequence of its own: seed 1 and index 2 start from 1000005. Bodies still
  // differ between runs with the same seed, since they contain the current time.
  std::mt19937_64 random(options.seed * 1000003 + index);
  tarn::bench::HttpConnection connection(options.collector, options.host_header);
  const tarn::bench::Origin origin = chaos_origin(run_id, index);
  for (uint64_t round = 0; round < 10'000'000; ++round) {
    const Clock::time_point start_at = pacer.next();
    // Tested before sleeping, so a worker whose next slot lies beyond the end leaves at once
    // instead of waiting for it.
    if (start_at >= end)
      return;
    std::this_thread::sleep_until(start_at);
    Request request;
    // The shared counter makes the number unique across workers, and it also picks the signal, so
    // the signals take turns over the whole run and not per worker.
    request.number = numbers.fetch_add(1);
    request.signal = static_cast<Signal>(request.number % 3);
    request.body = request.signal == Signal::metrics  ? metrics_body(random, origin, request.number)
                   : request.signal == Signal::traces ? traces_body(random, origin, request.number)
                                                      : logs_body(random, origin, request.number);

    // Starts after the body is built and covers the posts as well as the pauses between them.
    const Clock::time_point budget_end = Clock::now() + seconds(options.request_budget);
    milliseconds pause(100);
    tarn::bench::HttpAnswer answer;
    uint64_t attempts = 0;
    for (; attempts < 100'000; ++attempts) {
      answer = connection.post(path_of(request.signal), request.body);
      {
        // Locked in a block of its own, so that the mutex is free during the pause and other
        // workers can go on counting.
        std::lock_guard lock(totals.mutex);
        ++totals.statuses[answer.status];
        ++totals.attempts;
      }
      // Stops when the full pause would reach the end of the budget, even if the jittered one
      // might still fit. `answer` keeps the last status, which decides below how the request is
      // counted.
      if (!is_retryable(answer.status) || Clock::now() + pause >= budget_end)
        break;
      // Waits between half the pause and all of it: 50 to 100 ms at first, 1000 to 2000 ms at the
      // cap. The random part keeps workers that failed together from coming back together.
      const auto jittered = milliseconds(
          pause.count() / 2 +
          static_cast<int64_t>(random() % static_cast<uint64_t>(pause.count() / 2 + 1)));
      std::this_thread::sleep_for(jittered);
      pause = std::min(pause * 2, milliseconds(2000));
    }
    // Held until the end of the round, so the request count and its outcome change together for
    // the progress thread.
    std::lock_guard lock(totals.mutex);
    ++totals.requests;
    if (answer.status == 200) {
      totals.acknowledged.push_back(std::move(request));
    } else if (is_retryable(answer.status)) {
      ++totals.gave_up;
    } else {
      ++totals.refused;
      if (totals.refusals.size() < 5)
        totals.refusals.push_back(std::to_string(answer.status) + " " + answer.body + " on " +
                                  std::string(path_of(request.signal)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Checking the store

struct Expected {
  // Path of the object's file relative to Options::objects; `json` is that file's exact expected
  // content.
  std::string key;
  std::string json;
};

// The objects the collector writes for `request`, built as its export handlers build them.
std::optional<std::vector<Expected>> expected_objects(const Options& options,
                                                      const Request& request) {
  std::vector<Expected> objects;
  // Every branch parses the body again and gives nothing if any step fails. The caller then counts
  // the whole request as unbuildable rather than checking part of it.
  switch (request.signal) {
    case Signal::metrics: {
      opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest message;
      if (!message.ParseFromString(request.body))
        return std::nullopt;
      // Metrics take one step more than the other signals: they are split into batches under the
      // two limits and then normalized batch by batch.
      auto batches = tarn::split_metric_batches(message.resource_metrics(), options.collector_id,
                                                options.max_batch_points, options.max_batch_bytes);
      if (!batches)
        return std::nullopt;
      auto points = tarn::normalize_metric_batches(*batches);
      if (!points)
        return std::nullopt;
      for (const tarn::MetricPoint& point : *points) {
        auto json = tarn::encode_metric_point(point);
        auto key = tarn::metric_object_key(point);
        if (!json || !key)
          return std::nullopt;
        objects.push_back({std::move(*key), std::move(*json)});
      }
      return objects;
    }
    case Signal::traces: {
      opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest message;
      if (!message.ParseFromString(request.body))
        return std::nullopt;
      auto spans = tarn::normalize_spans(message.resource_spans(), options.collector_id);
      if (!spans)
        return std::nullopt;
      for (const tarn::SpanRecord& span : *spans)
        objects.push_back({tarn::span_object_key(span), tarn::encode_span(span)});
      return objects;
    }
    case Signal::logs: {
      opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest message;
      if (!message.ParseFromString(request.body))
        return std::nullopt;
      auto entries = tarn::normalize_logs(message.resource_logs(), options.collector_id);
      if (!entries)
        return std::nullopt;
      for (const tarn::LogEntry& entry : *entries)
        objects.push_back({tarn::log_object_key(entry), tarn::encode_log_entry(entry)});
      return objects;
    }
  }
  // Reached only when the signal is none of the three values, which the switch has no default for.
  return std::nullopt;
}

// Every expected record ends up in exactly one of verified, missing and different, so these three
// add up to `expected`. `unbuildable` counts requests, not records, and stays outside that sum.
struct Check {
  uint64_t expected = 0;
  uint64_t verified = 0;
  uint64_t missing = 0;
  uint64_t different = 0;
  uint64_t unbuildable = 0;  // acknowledged requests whose records could not be rebuilt
};

Check check_store(const Options& options, const std::vector<Request>& acknowledged) {
  Check check;
  for (const Request& request : acknowledged) {
    auto objects = expected_objects(options, request);
    if (!objects) {
      ++check.unbuildable;
      continue;
    }
    for (const Expected& object : *objects) {
      ++check.expected;
      // A file that cannot be read for whatever reason counts as missing.
      const tarn::Result<std::string> stored = read_file(options.objects / object.key);
      if (!stored) {
        // All misses are counted but only the first five are printed, so a large loss does not
        // flood standard error. Differing files are limited in the same way, with their own count.
        if (++check.missing <= 5)
          std::fprintf(stderr, "tarn-chaos-client: missing %s (request %llu)\n", object.key.c_str(),
                       static_cast<unsigned long long>(request.number));
      } else if (*stored != object.json) {
        if (++check.different <= 5)
          std::fprintf(stderr, "tarn-chaos-client: different bytes in %s (request %llu)\n",
                       object.key.c_str(), static_cast<unsigned long long>(request.number));
      } else {
        ++check.verified;
      }
    }
  }
  return check;
}

// Runs the load, waits for the store, checks it and prints the report, strictly in that order. The
// result is the exit status of the process.
int run(const Options& options) {
  std::mt19937_64 seeder(options.seed);
  // Sixteen hexadecimal digits and the terminating zero. The identifier depends on the seed alone,
  // so runs with the same seed carry the same chaos.run value.
  char run_id[17];
  std::snprintf(run_id, sizeof run_id, "%016llx", static_cast<unsigned long long>(seeder()));

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + seconds(options.seconds);
  Pacer pacer(start, options.rate);
  std::atomic<uint64_t> numbers{1};
  Totals totals;
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < options.workers; ++i) {
    // std::thread copies its arguments, so the shared objects go in as references. They are locals
    // of this function and outlive the threads, which are joined below.
    threads.emplace_back(worker, std::cref(options), std::string(run_id), i, end, std::ref(pacer),
                         std::ref(numbers), std::ref(totals));
  }
  // A progress line every 30 seconds while the workers run.
  std::atomic<bool> done{false};
  std::thread progress([&] {
    for (uint64_t tick = 1; !done.load(); ++tick) {
      // Measured from the start of the run so that the ticks do not drift: tick 2 is due at 60
      // seconds. The wait is cut into 100 ms sleeps so that the final join is not held up for the
      // rest of a tick.
      const Clock::time_point at = start + seconds(30 * tick);
      while (!done.load() && Clock::now() < at)
        std::this_thread::sleep_for(milliseconds(100));
      if (done.load())
        return;
      std::lock_guard lock(totals.mutex);
      std::fprintf(stderr, "tarn-chaos-client: %llus: %llu requests, %llu acknowledged\n",
                   static_cast<unsigned long long>(30 * tick),
                   static_cast<unsigned long long>(totals.requests),
                   static_cast<unsigned long long>(totals.acknowledged.size()));
    }
  });
  // The workers must be joined before `done` is set, since they may still be retrying after `end`
  // and progress should be reported until then. Once the progress thread has ended too, this
  // thread alone uses `totals`.
  for (std::thread& thread : threads)
    thread.join();
  done = true;
  progress.join();

  if (!options.check_after.empty()) {
    std::fprintf(stderr, "tarn-chaos-client: load done; checking once %s exists\n",
                 options.check_after.c_str());
    const Clock::time_point give_up = Clock::now() + seconds(900);
    // With an error code fs::exists does not throw, and a failed query reads as a file not there
    // yet. When the time runs out, the check goes ahead anyway.
    std::error_code error;
    while (!fs::exists(options.check_after, error) && Clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(100));
  }
  const Check check = check_store(options, totals.acknowledged);
  std::printf("requests=%llu\n", static_cast<unsigned long long>(totals.requests));
  std::printf("acknowledged=%zu\n", totals.acknowledged.size());
  std::printf("gave_up=%llu\n", static_cast<unsigned long long>(totals.gave_up));
  std::printf("refused=%llu\n", static_cast<unsigned long long>(totals.refused));
  std::printf("attempts=%llu\n", static_cast<unsigned long long>(totals.attempts));
  // The map is sorted, so connection errors come first and the codes follow in rising order. A
  // status that never occurred gets no line.
  for (const auto& [status, count] : totals.statuses) {
    if (status == 0)
      std::printf("connection_errors=%llu\n", static_cast<unsigned long long>(count));
    else
      std::printf("status_%d=%llu\n", status, static_cast<unsigned long long>(count));
  }
  std::printf("records_expected=%llu\n", static_cast<unsigned long long>(check.expected));
  std::printf("records_verified=%llu\n", static_cast<unsigned long long>(check.verified));
  std::printf("records_missing=%llu\n", static_cast<unsigned long long>(check.missing));
  std::printf("records_different=%llu\n", static_cast<unsigned long long>(check.different));
  std::printf("requests_unbuildable=%llu\n", static_cast<unsigned long long>(check.unbuildable));
  for (const std::string& refusal : totals.refusals)
    std::fprintf(stderr, "tarn-chaos-client: refused: %s\n", refusal.c_str());
  // Requests given up do not fail the run: they were never acknowledged, so nothing is expected of
  // the store for them. They show only in the printed counts.
  const bool good =
      totals.refused == 0 && check.missing == 0 && check.different == 0 && check.unbuildable == 0;
  return good ? 0 : 1;
}

}  // namespace

// The argument count is tested first because argv[1] may be absent. Options start at index 2,
// after the command word.
int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "run")
    return usage("the one command is run");
  std::string problem;
  // The temporary Args ends with this statement, which is fine because Options holds copies of the
  // texts.
  const std::optional<Options> options = parse_options(tarn::bench::Args(argc, argv, 2), problem);
  if (!options)
    return usage(problem);
  return run(*options);
}
