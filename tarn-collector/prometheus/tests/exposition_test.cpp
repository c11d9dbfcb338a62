// The scrape text: names by the OpenTelemetry-to-Prometheus rules, histograms as cumulative
// buckets, the process figures, promtool's check of every family at once; and the scrape router
// on a real listener, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn/child_process.hpp"
#include "tarn/prometheus.hpp"
#include "tarn/testing.hpp"

namespace tarn::prometheus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace telemetry;
using namespace std::chrono_literals;

// A fixed scrape time in nanoseconds, so that ages worked out from it come out the same on each
// run.
constexpr std::uint64_t kNow = 1'712'345'678'000'000'000ull;

// The cases pair a name that lacks its suffix with one that already has it, for the unit
// (spool.size and spool.bytes) as well as for _total, and use braces units that must add nothing.
TEST(MetricName, FollowsTheOpenTelemetryRules) {
  struct Case {
    Figure figure;
    std::string name;
  };
  const Case cases[] = {
      {{"tarn.collector.records.stored", "{record}", FigureKind::sum, ""},
       "tarn_collector_records_stored_total"},
      {{"tarn.collector.requests.active", "{request}", FigureKind::gauge, ""},
       "tarn_collector_requests_active"},
      {{"tarn.collector.spool.bytes", "By", FigureKind::gauge, ""}, "tarn_collector_spool_bytes"},
      {{"tarn.collector.spool.size", "By", FigureKind::gauge, ""},
       "tarn_collector_spool_size_bytes"},
      {{"tarn.collector.spool.oldest_age", "s", FigureKind::gauge, ""},
       "tarn_collector_spool_oldest_age_seconds"},
      {{"tarn.collector.store.duration", "s", FigureKind::histogram, ""},
       "tarn_collector_store_duration_seconds"},
      {{"a-b.c/d", "s", FigureKind::sum, ""}, "a_b_c_d_seconds_total"},
      {{"already_total", "{x}", FigureKind::sum, ""}, "already_total"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(metric_name(c.figure), c.name) << c.figure.name;
}

// Every series of every figure counted once or more, so that each family appears.
Snapshot everything_counted() {
  // The slots of the counter arrays take their values from one running number, so they differ from
  // each other and a mixed-up label shows as a wrong value. The price is that a new slot or
  // another order of the loops shifts the later numbers, and with them the expected lines in the
  // test below.
  Snapshot figures;
  figures.start_time_unix_nano = kNow - 60'000'000'000ull;
  std::uint64_t n = 1;
  for (auto& signal : figures.exports_answered)
    for (auto& slot : signal)
      slot = n++;
  for (auto& v : figures.exports_abandoned)
    v = n++;
  figures.requests_active = 2;
  figures.requests_refused = 3;
  for (auto& v : figures.records_stored)
    v = n++;
  for (auto& method : figures.store_calls)
    for (auto& outcome : method)
      outcome = n++;
  for (auto& v : figures.store_retries)
    v = n++;
  for (auto& histogram : figures.store_durations) {
    // The counts repeat 0, 1, 2, so the cumulative series starts 0, 1, 3. Up to the 20 second
    // bound they add up to 15, and the +Inf bucket itself adds nothing, which is why both lines
    // expect 15.
    for (std::size_t b = 0; b < histogram.bucket_counts.size(); ++b)
      histogram.bucket_counts[b] = b % 3;
    histogram.sum_nanos = 1'234'567'891;
  }
  for (auto& v : figures.token_exchanges)
    v = n++;
  for (auto& signal : figures.grpc_exports_answered)
    for (auto& code : signal)
      code = n++;
  for (auto& v : figures.grpc_exports_abandoned)
    v = n++;
  // The oldest entry lies 90.5 seconds before kNow, and the test expects an age of 90: whole
  // seconds, not rounded up.
  figures.spool = SpoolFigures{true, 4096, 7, kNow - 90'500'000'000ull, 5, 2, 0};
  return figures;
}

// Fixed values with both optional figures present. The shifts give 20971520 and 314572800 bytes in
// the text; the halves and quarters are exact in binary, so they print without a long tail of
// digits.
host::ProcessFigures some_process() {
  host::ProcessFigures process;
  process.cpu_seconds = 1.25;
  process.resident_bytes = 20 << 20;
  process.virtual_bytes = 300 << 20;
  process.open_fds = 17;
  process.max_fds = 1024;
  process.start_time_seconds = 1712345000.5;
  return process;
}

bool has_line(const std::string& text, const std::string& line) {
  // The newlines on both sides make this a match of whole lines, so "spool_bytes 4096" is not
  // found in a line ending in 40960. The one put before the text lets the first line match too.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Exposition, EveryFigureWithItsHeaderAndTheProcessAfterThem) {
  const std::string text = exposition(everything_counted(), kNow, some_process());
  // Samples from each kind of figure rather than the full text, so that a new figure elsewhere
  // does not break the test unless it shifts the running number.
  for (const std::string line : {
           "# HELP tarn_collector_records_stored_total Records the store accepted, by signal.",
           "# TYPE tarn_collector_records_stored_total counter",
           "tarn_collector_exports_answered_total{signal=\"metrics\",status=\"200\"} 1",
           "tarn_collector_exports_answered_total{signal=\"logs\",status=\"other\"} 27",
           "# TYPE tarn_collector_requests_active gauge",
           "tarn_collector_requests_active 2",
           "tarn_collector_requests_refused_total 3",
           "tarn_collector_store_calls_total{method=\"BulkWrite\",outcome=\"ok\"} 34",
           "tarn_collector_store_calls_total{method=\"ExchangeClientCredentials\","
           "outcome=\"rejected\"} 90",
           "# TYPE tarn_collector_store_duration_seconds histogram",
           "tarn_collector_store_duration_seconds_bucket{method=\"PutSequence\",le=\"0.0005\"} 0",
           "tarn_collector_store_duration_seconds_bucket{method=\"PutSequence\",le=\"0.001\"} 1",
           "tarn_collector_store_duration_seconds_bucket{method=\"PutSequence\",le=\"0.0025\"} 3",
           "tarn_collector_store_duration_seconds_bucket{method=\"PutSequence\",le=\"20\"} 15",
           "tarn_collector_store_duration_seconds_bucket{method=\"PutSequence\",le=\"+Inf\"} 15",
           "tarn_collector_store_duration_seconds_sum{method=\"PutSequence\"} 1.234567891",
           "tarn_collector_store_duration_seconds_count{method=\"PutSequence\"} 15",
           "tarn_collector_store_token_exchanges_total{reason=\"expired\"} 95",
           "tarn_collector_grpc_exports_answered_total{signal=\"traces\",code=\"UNAVAILABLE\"} 127",
           "tarn_collector_spool_bytes 4096",
           "tarn_collector_spool_objects 7",
           "tarn_collector_spool_oldest_age_seconds 90",
           "tarn_collector_spool_corrupt_total 0",
           "process_cpu_seconds_total 1.25",
           "process_resident_memory_bytes 20971520",
           "process_virtual_memory_bytes 314572800",
           "process_open_fds 17",
           "process_max_fds 1024",
           "process_start_time_seconds 1712345000.5",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line;
  }
  // One header per family, however many series it has.
  std::size_t headers = 0;
  // The space after the name ends it, so a longer family name is not counted; the search goes on
  // one character further after a hit.
  for (std::size_t at = text.find("# TYPE tarn_collector_store_calls_total ");
       at != std::string::npos; at = text.find("# TYPE tarn_collector_store_calls_total ", at + 1))
    ++headers;
  EXPECT_EQ(headers, 1u);
}

// Compares the complete text, so any family that wrongly appears for an empty snapshot fails. The
// two request figures have no labels and are written even at zero.
TEST(Exposition, SeriesNotCountedYetAndTheSpoolWithoutOneAreLeftOut) {
  const std::string text = exposition(Snapshot{}, kNow, std::nullopt);
  EXPECT_EQ(text,
            "# HELP tarn_collector_requests_active Requests holding an in-flight permit now.\n"
            "# TYPE tarn_collector_requests_active gauge\n"
            "tarn_collector_requests_active 0\n"
            "# HELP tarn_collector_requests_refused_total Requests answered 429 at the in-flight "
            "limit.\n"
            "# TYPE tarn_collector_requests_refused_total counter\n"
            "tarn_collector_requests_refused_total 0\n");
}

// promtool reads the text on standard input and lints it too; exit status 0 when clean.
TEST(Exposition, PromtoolAcceptsItWithLint) {
  ASSERT_TRUE(fs::exists("/usr/bin/promtool")) << "promtool: scripts/install-deps installs it";
  testing::TempDir dir;
  const fs::path file = dir.path() / "metrics.txt";
  // Once with the process figures and once without, since the text must be valid either way.
  for (const auto& process :
       {std::optional(some_process()), std::optional<host::ProcessFigures>()}) {
    ASSERT_TRUE(testing::write_file(file, exposition(everything_counted(), kNow, process)));
    // The argument after the command text becomes $0 in the shell, which passes the file name
    // without quoting it into the command.
    const testing::ProcessResult result = testing::run_process(
        "/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < \"$0\"", file.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  }
}

// The real values change from run to run, so the checks are relations that must hold for a running
// process.
TEST(ProcessFigures, ReadFromThisProcess) {
  const auto process = host::HostStatsReader().process_figures();
  ASSERT_TRUE(process);
  EXPECT_GT(process->resident_bytes, 0u);
  EXPECT_GE(process->virtual_bytes, process->resident_bytes);
  // The three standard streams alone come to more than two.
  EXPECT_GT(process->open_fds, 2u);
  ASSERT_TRUE(process->start_time_seconds);
  const double now = static_cast<double>(unix_nanos_now()) / 1e9;
  // The second of slack allows for coarse rounding of the start time; the lower limit supposes
  // that the test process has run for less than an hour.
  EXPECT_LE(*process->start_time_seconds, now + 1);
  EXPECT_GT(*process->start_time_seconds, now - 3600);
  // A directory that is not there gives no figures at all, and exposition() then leaves out the
  // process part.
  EXPECT_FALSE(host::HostStatsReader("/nonexistent").process_figures());
}

// The scrape router served on 127.0.0.1, port 0, until the test ends.
class ScrapeServer {
 public:
  // An expiry at the end of time means that the timer does not fire by itself, so it serves as a
  // stop signal that cancel() gives.
  ScrapeServer() : stop_(io_, asio::steady_timer::time_point::max()) {
    auto acceptor =
        http::bind_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(acceptor);
    port_ = acceptor->local_endpoint().port();
    // Spawned before the thread starts, because io_.run() would return at once without work.
    asio::co_spawn(io_, http::serve(std::move(*acceptor), make_scrape_router(), wait_for_stop()),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScrapeServer() {
    // A timer must not be used from two threads at once, so the cancel is posted to the thread
    // that runs io_. That ends wait_for_stop() and with it serve(); run() returns when no work is
    // left, and the join waits for that.
    asio::post(io_, [this] { stop_.cancel(); });
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  asio::awaitable<void> wait_for_stop() {
    boost::system::error_code cancelled;
    // The cancel arrives as an error code instead of an exception, so the coroutine ends normally.
    co_await stop_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }

  asio::io_context io_;
  asio::steady_timer stop_;
  int port_ = 0;
  std::thread thread_;
};

// The body goes to standard output, and the -w text adds a last line with status and content type,
// such as "200 text/plain; version=0.0.4". An answer without a content type leaves a trailing
// space, hence "404 " in the cases.
testing::ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-o", "/dev/stdout", "-w", "\n%{http_code} %{content_type}"});
  return testing::run_process("/usr/bin/curl", args);
}

TEST(ScrapeRouter, AnswersMetricsAloneAndOnlyToGet) {
  ScrapeServer server;
  struct Case {
    std::vector<std::string> args;
    std::string status_line;  // the last line: status and content type
    std::string body_part;    // "" when the body must be empty
  };
  // /metrics must answer over HTTP/1.1 and, on the same port, over HTTP/2 without an upgrade; the
  // query string plays no part in matching the path. /v1/metrics and /health stand for paths that
  // this listener must not answer.
  const Case cases[] = {
      {{server.url("/metrics")}, "200 text/plain; version=0.0.4", "\nprocess_open_fds "},
      {{"--http2-prior-knowledge", server.url("/metrics?x=1")},
       "200 text/plain; version=0.0.4",
       "# TYPE tarn_collector_requests_active gauge\n"},
      {{"-I", server.url("/metrics")}, "405 ", ""},
      {{"-X", "POST", "-d", "x", server.url("/metrics")}, "405 ", ""},
      {{server.url("/")}, "404 ", ""},
      {{server.url("/v1/metrics")}, "404 ", ""},
      {{server.url("/health")}, "404 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testing::ProcessResult result = curl(c.args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The body has line feeds of its own, so the last one is looked for: it is the one from the -w
    // text. With an empty body it is at position 0.
    const std::size_t last = result.out.rfind('\n');
    EXPECT_EQ(result.out.substr(last + 1), c.status_line);
    const std::string body = result.out.substr(0, last);
    // With -I curl prints the response headers where the body would be, so that case is left out
    // of the check for an empty body.
    if (c.body_part.empty() && c.args.front() != "-I")
      EXPECT_EQ(body, "");
    else if (!c.body_part.empty())
      EXPECT_NE(body.find(c.body_part), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace tarn::prometheus
