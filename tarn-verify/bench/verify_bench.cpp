// Verification throughput over a tree of small stored objects.
//
//   tarn-verify-bench [--files N] [--dir PARENT] [--keep]
//
// Writes N records made by the collector's normalization (default 100000: 60% metric points,
// 20% spans in traces of four, 20% log records, across two days and two collectors) under a new
// directory in PARENT (default /dev/shm, so that the disk does not bound the figures), then
// verifies the tree with 0, 1, 2 and 4 worker threads, best of three runs each, and prints files
// and bytes per second of wall-clock time, and files per second of CPU time (user and system,
// all threads), which holds still when other work shares the machine. The tree is removed at the
// end unless --keep is given (to run the tarn-verify command or a profiler over it).
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/metrics.hpp"
#include "tarn/signals.hpp"
#include "tarn/verify/tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace common = opentelemetry::proto::common::v1;

// Both values are in nanoseconds. kStart lies 6,400 seconds before midnight UTC, while the records
// are spread by 1 µs each (60 ms for the default 60,000 points), so the tree covers two calendar
// days and does not spill into a third.
constexpr std::uint64_t kDay = 86'400'000'000'000ULL;
constexpr std::uint64_t kStart = 1'700'000'000'000'000'000ULL;

void set_text(common::KeyValue* kv, const std::string& key, const std::string& value) {
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// User and system CPU seconds of this process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds plus microseconds as one double, so that user and system time can be added.
  // RUSAGE_SELF covers the threads of the process, so the verifier's workers are counted too.
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writes one object under root and adds its size to total_bytes. The key must be a relative path,
// since an absolute one would replace root in the join. The size is added even when the write
// fails, which does no harm because write_tree then gives up and returns 0.
bool put(const fs::path& root, const std::string& key, const std::string& bytes,
         std::uint64_t& total_bytes) {
  const fs::path path = root / key;
  std::error_code error;
  // The error is not looked at: if the directory is missing, opening the file fails and the stream
  // reports it in the return value.
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  total_bytes += bytes.size();
  return static_cast<bool>(out);
}

// Writes about `count` objects; returns their total size, or 0 on a failure.
std::uint64_t write_tree(const fs::path& root, std::size_t count) {
  std::uint64_t bytes = 0;
  // Integer division rounds down, and the logs take what is left, so the three parts add up to
  // count: 7 gives 4 points, 1 span and 2 logs.
  const std::size_t points = count * 6 / 10;
  const std::size_t spans = count * 2 / 10;
  const std::size_t logs = count - points - spans;
  // Builds one request per pass, of 256 points at most, and writes it out before the next. The
  // default 60,000 points take 234 full requests and a last one of 96.
  for (std::size_t done = 0; done < points;) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
    auto* resource = request.add_resource_metrics();
    set_text(resource->mutable_resource()->add_attributes(), "service.name", "checkout");
    set_text(resource->mutable_resource()->add_attributes(), "host.name", "web-1");
    auto* metric = resource->add_scope_metrics()->add_metrics();
    metric->set_name("http.server.request.duration");
    metric->set_unit("ms");
    const std::size_t batch = std::min<std::size_t>(256, points - done);
    for (std::size_t i = 0; i < batch; ++i) {
      auto* point = metric->mutable_gauge()->add_data_points();
      // The remainder is taken before the multiplication: even points fall on the first day, odd
      // ones on the next. Point 5 gets kStart plus one day plus 5,000 ns. The last term keeps the
      // times of different points apart.
      point->set_time_unix_nano(kStart + (done + i) % 2 * kDay + (done + i) * 1000);
      point->set_as_double(static_cast<double>(done + i) * 0.25);
      set_text(point->add_attributes(), "http.route", "/items/" + std::to_string(i % 16));
      set_text(point->add_attributes(), "http.method", "GET");
    }
    // done is a multiple of 256 at the start of a pass, so done / 256 is the request's number, and
    // the collector name alternates from one request to the next.
    auto split = tarn::split_metric_batches(
        request.resource_metrics(), (done / 256) % 2 == 0 ? "node-1" : "node-2", 256, 262144);
    if (!split)
      return 0;
    auto records = tarn::normalize_metric_batches(*split);
    if (!records)
      return 0;
    for (const tarn::MetricPoint& point : *records) {
      // The key of a metric point can fail to be made, unlike those of spans and logs below, which
      // are used directly.
      auto key = tarn::metric_object_key(point);
      if (!key || !put(root, *key, point.json, bytes))
        return 0;
    }
    done += batch;
  }
  // Same scheme for spans. 256 is a multiple of four, so the four spans of a trace stay in one
  // request.
  for (std::size_t done = 0; done < spans;) {
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
    auto* scope = request.add_resource_spans()->add_scope_spans();
    const std::size_t batch = std::min<std::size_t>(256, spans - done);
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t n = done + i;
      auto* span = scope->add_spans();
      // The ID keeps its 16 bytes: to_chars puts decimal digits over the front, without a
      // terminator, and the filler remains behind them. Spans 0 to 3 get "1" and spans 4 to 7 get
      // "2". As the filler is not a digit, different numbers cannot give the same ID.
      std::string trace_id(16, '\x01');
      std::to_chars(trace_id.data(), trace_id.data() + 16, n / 4 + 1);
      // Unlike the trace ID, this changes with every span: span 5 gets "6" here and "2" above.
      // Eight bytes have room for numbers up to 99,999,999.
      std::string span_id(8, '\x02');
      std::to_chars(span_id.data(), span_id.data() + 8, n + 1);
      span->set_trace_id(trace_id);
      span->set_span_id(span_id);
      span->set_name("GET /items");
      span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
      // Days alternate by span and not by trace, so a full trace has two spans on each day. The
      // end time below is 1.5 ms after the start.
      span->set_start_time_unix_nano(kStart + n % 2 * kDay + n * 1000);
      span->set_end_time_unix_nano(kStart + n % 2 * kDay + n * 1000 + 1'500'000);
      set_text(span->add_attributes(), "http.route", "/items");
    }
    auto records = tarn::normalize_spans(request.resource_spans(), "node-1");
    if (!records)
      return 0;
    for (const tarn::SpanRecord& span : *records) {
      if (!put(root, tarn::span_object_key(span), span.json, bytes))
        return 0;
    }
    done += batch;
  }
  // Logs follow the same pattern, under the other collector name than the spans.
  for (std::size_t done = 0; done < logs;) {
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
    auto* scope = request.add_resource_logs()->add_scope_logs();
    const std::size_t batch = std::min<std::size_t>(256, logs - done);
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t n = done + i;
      auto* log = scope->add_log_records();
      log->set_time_unix_nano(kStart + n % 2 * kDay + n * 1000);
      log->set_severity_text("INFO");
      // The number in the text gives each record a body of its own.
      log->mutable_body()->set_string_value("request " + std::to_string(n) + " served");
      set_text(log->add_attributes(), "http.route", "/items");
    }
    auto records = tarn::normalize_logs(request.resource_logs(), "node-2");
    if (!records)
      return 0;
    for (const tarn::LogEntry& entry : *records) {
      if (!put(root, tarn::log_object_key(entry), entry.json, bytes))
        return 0;
    }
    done += batch;
  }
  // With a count of 0 nothing is written and this is 0 as well, so main treats an empty tree like
  // a failed write.
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 100000;
  fs::path parent = "/dev/shm";
  bool keep = false;
  // Unknown options are passed over, and so are --files and --dir when no value follows. The
  // increment inside argv[++i] consumes the value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--keep")
      keep = true;
    else if (option == "--files" && i + 1 < argc)
      files = std::strtoull(argv[++i], nullptr, 10);
    else if (option == "--dir" && i + 1 < argc)
      parent = argv[++i];
  }
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which afterwards holds
  // the path of the new directory.
  std::string pattern = (parent / "tarn-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;

  const auto write_start = std::chrono::steady_clock::now();
  const std::uint64_t bytes = write_tree(root, files);
  const double write_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - write_start).count();
  // What was written before the failure is removed here, even with --keep.
  if (bytes == 0) {
    std::fprintf(stderr, "cannot write the tree under %s\n", root.c_str());
    fs::remove_all(root);
    return 1;
  }
  std::printf("%zu objects, %.1f MiB (%.0f bytes each) written to %s in %.1f s\n", files,
              static_cast<double>(bytes) / (1 << 20), static_cast<double>(bytes) / files,
              root.c_str(), write_seconds);

  int status = 0;
  for (unsigned jobs : {0u, 1u, 2u, 4u}) {
    // Larger than any real run, so the first completed run replaces it.
    double best = 1e300;
    double best_cpu = 1e300;
    for (int run = 0; run < 3; ++run) {
      tarn::verify::TreeOptions options;
      options.jobs = jobs;
      const auto start = std::chrono::steady_clock::now();
      // The CPU clock is read inside the wall-clock interval at both ends, so the two figures
      // cover the same call to verify_tree.
      const double cpu_start = cpu_seconds();
      const auto report = tarn::verify::verify_tree(root, options);
      const double cpu = cpu_seconds() - cpu_start;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The object count is compared too, because a run that visited fewer files would look faster
      // than it is. This relies on write_tree giving every record its own key: two records under
      // one key would leave one file and fail the check.
      if (!report || !report->verified() || report->objects != files) {
        std::fprintf(stderr, "verification did not pass\n");
        status = 1;
        // Ends the runs for this number of workers only. The remaining numbers are still measured,
        // and the exit status stays 1.
        break;
      }
      best = std::min(best, seconds);
      best_cpu = std::min(best_cpu, cpu);
    }
    // The fastest wall-clock time and the lowest CPU time are kept separately, so they may come
    // from different runs.
    std::printf("jobs %u: %8.0f files/s  %6.1f MiB/s  (%.3f s)  %8.0f files per CPU second\n", jobs,
                files / best, static_cast<double>(bytes) / (1 << 20) / best, best,
                files / best_cpu);
  }
  if (!keep)
    fs::remove_all(root);
  return status;
}
