// The collector binary run as a service against a development store in this process: start-up
// order and failures, the listening event, serving, SIGTERM draining, host observations.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "drevon/devstore.hpp"
#include "loopback.hpp"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using drevon::devstore::DevStore;
using drevon::devstore::Method;
namespace json = boost::json;
using testing::announced_port;
using testing::LoopbackSocket;
using testing::port_accepts;

// The path comes from the build, so each test launches a finished executable as a child process
// and can reach it only from outside: through the configuration file, signals, HTTP and its
// standard error. The store lives in this process instead, which lets a test slow down one of its
// methods, wait for a call to arrive or read stored objects directly while the collector runs.
const std::string kBinary = TARN_COLLECTOR_BINARY;
// Goes into both the store's options and the written configuration, so the two sides agree by
// default. It is also the text searched for in a failed start's error output, which must not
// contain it.
constexpr std::string_view kSecret = "service-test-secret-5e1d";

// Throws when the text is not exactly one JSON object, which fails the running test. Trailing
// white space is accepted, so a captured line may keep its newline, while a second event after the
// first would be rejected as extra data.
json::object parse_line(const std::string& line) {
  return json::parse(line).as_object();
}

// The message sits one level down, under "fields", beside the event's other values. A missing key
// throws from at() and so fails the test instead of giving an empty message.
std::string message_of(const json::object& event) {
  return std::string(event.at("fields").as_object().at("message").as_string());
}

// Each test gets a new fixture and with it an empty store, a directory of its own and free ports,
// so nothing stored or configured by one test is visible to the next.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drevon::devstore::Options options;
    // Port 0 lets the system pick a free port; the real one is read back through store_->port()
    // when an endpoint is built.
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "objects";
    options.client_id = "tarn-test";
    options.client_secret = std::string(kSecret);
    auto store = DevStore::start(std::move(options));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use store_
    // without checking it.
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }

  std::string store_endpoint() const {
    return "http://127.0.0.1:" + std::to_string(store_->port());
  }

  // Writes a 0600 configuration and returns its path. The collector listens on `listen_port`,
  // 0 (any free port, announced in the listening event) unless a test needs a given one.
  std::string write_config(const std::string& endpoint, int listen_port,
                           const std::string& extra_top_level = "collect_host = false",
                           const std::string& secret = std::string(kSecret)) {
    // The extra lines have to come before the [drevon] header, because in TOML every key after a
    // table header belongs to that table. Values are pasted in unescaped, so a quote or backslash
    // in an argument would change the file's meaning.
    const std::string text =
        "collector_id = \"svc-test\"\nlisten = \"127.0.0.1:" + std::to_string(listen_port) +
        "\"\n" + extra_top_level + "\n[drevon]\nendpoint = \"" + endpoint +
        "\"\ntenant = \"t1\"\nclient_id = \"tarn-test\"\nclient_secret = \"" + secret + "\"\n";
    // The counter gives every call its own file, collector-1.toml, collector-2.toml and so on, so
    // a later configuration does not overwrite one a running collector was started with.
    const auto path = dir_ / ("collector-" + std::to_string(++configs_) + ".toml");
    EXPECT_TRUE(testing::write_file(path, text));
    return path.string();
  }

  // A collector started by `start_listening`.
  struct Listening {
    // Owns the child. It is set even when no listening event came, so a caller can still signal
    // the process and wait for it.
    std::unique_ptr<testing::ChildProcess> process;
    int port = 0;                // the port its listening event names; 0 when none came
    std::string scrape_address;  // its prometheus_listen_address, when it names one
    // Lets a test write collector->send_signal(...) for the process and collector.port for what
    // the event said.
    testing::ChildProcess* operator->() const { return process.get(); }
  };

  // Starts the collector (configured for port 0) and waits for its listening event, which must
  // name the port actually bound.
  Listening start_listening(const std::string& config) {
    Listening started{std::make_unique<testing::ChildProcess>(
                          kBinary, std::vector<std::string>{"--config", config}),
                      0,
                      {}};
    // Takes just the first line of standard error, so the listening event must come before any
    // other output. Later drain_err calls then return only what was printed after it.
    const auto line = started->read_err_line(10s);
    EXPECT_TRUE(line.has_value()) << "no listening event";
    // The checks below need an event. The early return leaves port at 0 and hands the process
    // back, with the failure already recorded.
    if (!line)
      return started;
    const json::object event = parse_line(*line);
    EXPECT_EQ(event.at("level").as_string(), "INFO");
    EXPECT_EQ(event.at("target").as_string(), "tarn_collector");
    const auto& fields = event.at("fields").as_object();
    EXPECT_EQ(fields.at("message").as_string(), "Tarn Collector listening");
    started.port = announced_port(*line);
    EXPECT_NE(started.port, 0) << *line;
    EXPECT_EQ(fields.at("listen_address").as_string(), "127.0.0.1:" + std::to_string(started.port));
    EXPECT_EQ(fields.at("durable_acknowledgments").as_bool(), true);
    // The field is optional: it appears when prometheus_listen is configured, and otherwise
    // scrape_address stays empty, which one test checks for.
    if (const json::value* scrape = fields.if_contains("prometheus_listen_address"))
      started.scrape_address = std::string(scrape->as_string());
    return started;
  }

  // Runs the collector to its end and checks that it failed with exactly one failure event.
  void expect_start_failure(const std::string& config) {
    testing::ChildProcess child(kBinary, {"--config", config});
    // Exit status 1 sets an orderly failure apart from an end by signal, which wait_for_exit
    // reports as -1. The ASSERT leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(child.wait_for_exit(30s), 1);
    const std::string err = child.drain_err(1s);
    // Counting newlines counts events. A listening event printed before the failure would make it
    // two, so this also proves that the start never got as far as listening.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const json::object event = parse_line(err);
    EXPECT_EQ(message_of(event), "Tarn Collector failed; check configuration/connectivity");
    // An empty field, an unreachable store, a rejected endpoint and a taken port are all reported
    // under this one category, so the tests tell the causes apart by their set-up and not by the
    // event.
    EXPECT_EQ(event.at("fields").as_object().at("failure_category").as_string(),
              "transport_or_encoding");
    EXPECT_EQ(err.find(kSecret), std::string::npos);
  }

  // Holds the store's objects, the configurations and the request bodies. It is declared before
  // store_ and therefore destroyed after it, so the store never outlives its directory.
  testing::TempDir dir_;
  std::unique_ptr<DevStore> store_;
  int configs_ = 0;
};

TEST_F(ServiceTest, EmptyConnectionFieldFailsBeforeAnyConnection) {
  // A listening socket that nobody accepts from: the kernel completes connections on its own and
  // queues them, so even a brief connection attempt by the collector would be seen as pending
  // afterwards.
  LoopbackSocket watcher(true);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(watcher.port());
  // The last argument replaces the client secret with an empty string; everything else in the
  // configuration is usable, and the endpoint leads to the watcher.
  expect_start_failure(write_config(endpoint, 0, "collect_host = false", ""));
  EXPECT_FALSE(watcher.has_pending_connection());
}

// The failure event is its only line: no listening event came before it.
TEST_F(ServiceTest, UnreachableStoreEndsStartBeforeListening) {
  // Holding the port without listening makes connections to it fail at once and keeps any other
  // process from taking the number during the test.
  const LoopbackSocket refusing(false);  // the store's port: bound, never listening
  expect_start_failure(write_config("http://127.0.0.1:" + std::to_string(refusing.port()), 0));
}

TEST_F(ServiceTest, EndpointBreakingTheHttpsRuleFails) {
  // The store is running and reachable on this port, and only the spelling of the host differs
  // from store_endpoint(), so the failure comes from the endpoint rule and not from an outage.
  expect_start_failure(write_config("http://localhost:" + std::to_string(store_->port()), 0));
}

TEST_F(ServiceTest, PortInUseFailsAfterConnecting) {
  LoopbackSocket occupied(true);
  // The store is available and the configuration otherwise valid, which leaves the occupied listen
  // port as the cause of the failure.
  expect_start_failure(write_config(store_endpoint(), occupied.port()));
}

TEST_F(ServiceTest, ListensAnswersHealthAndStopsOnSigterm) {
  auto collector = start_listening(write_config(store_endpoint(), 0));
  const int port = collector.port;
  testing::ChildProcess health("/usr/bin/curl",
                               {"-s", "http://127.0.0.1:" + std::to_string(port) + "/health"});
  ASSERT_EQ(health.wait_for_exit(10s), 0);
  EXPECT_EQ(health.drain_out(1s), "ok");
  EXPECT_EQ(collector.scrape_address, "");  // no prometheus_listen, no scrape listener
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(10s), 0);
  // The listening line was already consumed, so an empty rest means that serving a request and
  // shutting down printed nothing.
  EXPECT_EQ(collector->drain_err(1s), "");
}

// Builds the smallest useful export, one gauge point of 1.5, and writes it in protobuf's binary
// form. Tests that count stored records rely on it being exactly one point. The returned path is
// what curl takes after an @ sign.
std::string metrics_export_file(const std::filesystem::path& path) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("svc.test.gauge");
  auto* point = metric->mutable_gauge()->add_data_points();
  point->set_time_unix_nano(1'700'000'000'123'456'789ull);
  point->set_as_double(1.5);
  EXPECT_TRUE(testing::write_file(path, request.SerializeAsString()));
  return path.string();
}

// Sends a metrics export of one point (written to `path`) to the collector on `port` with curl,
// in the background; curl's standard output is the answer's status code.
std::unique_ptr<testing::ChildProcess> start_metrics_export(const std::filesystem::path& path,
                                                            int port) {
  // The body is written completely before curl starts, since curl reads the file by itself. The
  // same path must not be rewritten while such a call is still running.
  const std::string body = metrics_export_file(path);
  return std::make_unique<testing::ChildProcess>(
      "/usr/bin/curl",
      std::vector<std::string>{"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                               "content-type: application/x-protobuf", "--data-binary", "@" + body,
                               "http://127.0.0.1:" + std::to_string(port) + "/v1/metrics"});
}

// One GET with curl: the status code and the body.
std::pair<std::string, std::string> get(const std::string& url) {
  // The -w format adds a newline and the status after the body, so the last newline is the border
  // even when the body has many lines. For a body of ok the output is ok, newline, 200, which is
  // split into 200 and ok.
  const testing::ProcessResult result =
      testing::run_process("/usr/bin/curl", {"-s", "-w", "\n%{http_code}", url});
  const std::size_t last = result.out.rfind('\n');
  // When curl fails, the first value is a text that equals no status code, so the caller's
  // comparison fails and its message shows that no answer came.
  if (result.exit_status != 0 || last == std::string::npos)
    return {"(no answer)", result.err};
  return {result.out.substr(last + 1), result.out.substr(0, last)};
}

bool has_line(const std::string& text, const std::string& line) {
  // The newline put in front lets the first line match like any other. Matching the whole line
  // keeps a search for a value of 1 from succeeding on 10 or 15. A last line without a newline at
  // its end is not found.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(ServiceTest, ScrapeEndpointShowsTheFiguresAsTheyAreAndClosesOnSigterm) {
  auto collector = start_listening(write_config(
      store_endpoint(), 0, "collect_host = false\nprometheus_listen = \"127.0.0.1:0\""));
  // Without a scrape address the URLs below would be meaningless, so the test stops here.
  ASSERT_NE(collector.scrape_address, "");
  const std::string scrape = "http://" + collector.scrape_address + "/metrics";
  const std::string otlp = "http://127.0.0.1:" + std::to_string(collector.port);

  // Before any export the plain counter is already present with 0, while the per-signal
  // records_stored series does not appear at all. The open file count varies, so only the start of
  // its line is checked.
  auto [status, before] = get(scrape);
  ASSERT_EQ(status, "200");
  EXPECT_TRUE(has_line(before, "tarn_collector_requests_refused_total 0")) << before;
  EXPECT_NE(before.find("\nprocess_open_fds "), std::string::npos) << before;
  EXPECT_EQ(before.find("records_stored"), std::string::npos) << before;

  const auto export_call = start_metrics_export(dir_ / "export.pb", collector.port);
  ASSERT_EQ(export_call->wait_for_exit(20s), 0);
  ASSERT_EQ(export_call->drain_out(1s), "200");
  const auto [after_status, after] = get(scrape);
  ASSERT_EQ(after_status, "200");
  // One export holding one point leads to one stored record, one 200 answer and one BulkWrite, so
  // each series must read exactly 1. The first scrape made no difference to these figures.
  for (const std::string line :
       {"tarn_collector_records_stored_total{signal=\"metrics\"} 1",
        "tarn_collector_exports_answered_total{signal=\"metrics\",status=\"200\"} 1",
        "tarn_collector_store_calls_total{method=\"BulkWrite\",outcome=\"ok\"} 1",
        "tarn_collector_store_duration_seconds_count{method=\"BulkWrite\"} 1"})
    EXPECT_TRUE(has_line(after, line)) << line << "\n" << after;

  // The OTLP listener has no /metrics; the scrape listener nothing but it.
  EXPECT_EQ(get(otlp + "/metrics").first, "404");
  EXPECT_EQ(get("http://" + collector.scrape_address + "/health").first, "404");

  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(10s), 0);
  EXPECT_EQ(collector->drain_err(1s), "");
  const int scrape_port =
      std::stoi(collector.scrape_address.substr(collector.scrape_address.rfind(':') + 1));
  EXPECT_FALSE(port_accepts(scrape_port));
}

TEST_F(ServiceTest, SigtermLetsARequestInProgressFinish) {
  auto collector = start_listening(write_config(store_endpoint(), 0));
  const int port = collector.port;
  // Holding the store's answer for 1.5 s keeps the export open long enough for the signal and the
  // port check to fall inside it.
  store_->set_delay(Method::BulkWrite, 1500ms);

  const auto export_call = start_metrics_export(dir_ / "export.pb", port);
  // Waits until the export has reached the store. A signal sent earlier could close the listener
  // before curl had connected, and the test would then not cover a request in progress.
  ASSERT_TRUE(store_->wait_for_call_count(Method::BulkWrite, 1, 10s));

  collector->send_signal(SIGTERM);
  // New connections are refused while the request in progress finishes.
  EXPECT_TRUE(testing::eventually([&] { return !port_accepts(port); }, 1s));

  ASSERT_EQ(export_call->wait_for_exit(20s), 0);
  EXPECT_EQ(export_call->drain_out(1s), "200");
  EXPECT_EQ(collector->wait_for_exit(20s), 0);
  // The export has one point, so exactly one object shows that the answer of 200 was backed by a
  // write, made once.
  EXPECT_EQ(store_->list_keys("t1", "metrics").size(), 1u);
}

TEST_F(ServiceTest, SignalRightAfterTheListeningEventStopsInOrder) {
  // The signals are taken from the listening event on: one sent the moment the line appears
  // starts the orderly shutdown rather than ending the process by the signal. With and without
  // the host task, by SIGTERM and by SIGINT.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool host = round % 2 == 0;
    // Rounds 4, 9, 14 and so on use SIGINT. Since 5 is odd these alternate between even and odd
    // rounds, so in 50 rounds SIGINT comes five times with the host task and five times without,
    // and SIGTERM twenty times each.
    const int signal_number = round % 5 == 4 ? SIGINT : SIGTERM;
    // The interval of an hour keeps a second host tick from falling into a round, so the shutdown
    // has to interrupt a long wait.
    auto collector = start_listening(write_config(
        store_endpoint(), 0,
        host ? "collect_host = true\nhost_interval_seconds = 3600" : "collect_host = false"));
    collector->send_signal(signal_number);
    // Stops at the first round that goes wrong; the trace above names it.
    ASSERT_EQ(collector->wait_for_exit(20s), 0);
    EXPECT_EQ(collector->drain_err(1s), "");
  }
}

TEST_F(ServiceTest, SignalDuringTheStartEndsTheProcessAtOnce) {
  // Before the listening event a signal keeps its default action, even while the start waits
  // for a store that accepts the connection and never answers (a wait of up to 30 s).
  const LoopbackSocket silent(true);
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    testing::ChildProcess collector(
        kBinary,
        {"--config", write_config("http://127.0.0.1:" + std::to_string(silent.port()), 0)});
    // There is no event to wait for at this stage, so a fixed pause gives the child time to reach
    // its wait for the store. A signal that came sooner would meet the same default action.
    std::this_thread::sleep_for(300ms);
    collector.send_signal(signal_number);
    EXPECT_EQ(collector.wait_for_exit(10s), -1);  // ended by the signal
    EXPECT_EQ(collector.drain_err(1s), "");
  }
}

TEST_F(ServiceTest, SecondSignalDuringTheDrainChangesNothing) {
  auto collector = start_listening(write_config(store_endpoint(), 0));
  const int port = collector.port;
  store_->set_delay(Method::BulkWrite, 1500ms);
  const auto export_call = start_metrics_export(dir_ / "export.pb", port);
  ASSERT_TRUE(store_->wait_for_call_count(Method::BulkWrite, 1, 10s));
  collector->send_signal(SIGTERM);
  // Once the drain has begun (the listener is closed), more signals change nothing.
  ASSERT_TRUE(testing::eventually([&] { return !port_accepts(port); }, 1s));
  // Both kinds are sent, one differing from the first signal and one repeating it. Either would
  // end the process with -1 if its default action were back in place, so the exit status of 0
  // below covers both.
  collector->send_signal(SIGINT);
  collector->send_signal(SIGTERM);
  ASSERT_EQ(export_call->wait_for_exit(20s), 0);
  EXPECT_EQ(export_call->drain_out(1s), "200");
  EXPECT_EQ(collector->wait_for_exit(20s), 0);
}

// What curl saw of one exchange: the status line's code, the headers and the body.
struct Exchange {
  // Stays 0 when curl delivered too little output to hold a status line.
  int status = 0;
  std::string headers;  // the raw header block, names as sent
  std::string body;
};

Exchange curl_exchange(std::vector<std::string> args) {
  // The -i option puts the status line and headers in front of the body on standard output, which
  // the split below depends on.
  args.insert(args.begin(), {"-s", "-i"});
  testing::ChildProcess curl("/usr/bin/curl", args);
  EXPECT_EQ(curl.wait_for_exit(30s), 0);
  const std::string out = curl.drain_out(1s);
  Exchange exchange;
  // The first blank line ends the headers, and the 4 skipped characters are its two line ends.
  // Without one, the whole output counts as headers and the body is empty, as substr with npos
  // runs to the end.
  const size_t split = out.find("\r\n\r\n");
  exchange.headers = out.substr(0, split);
  exchange.body = split == std::string::npos ? "" : out.substr(split + 4);
  // In a line such as HTTP/1.1 200 OK the first space is at index 8, so the three characters from
  // 9 give 200. The length check keeps std::stoi from throwing on empty output.
  if (out.size() > 12)
    exchange.status = std::stoi(out.substr(out.find(' ') + 1, 3));
  return exchange;
}

std::string lower(std::string text) {
  // Header names may arrive in any case, so both sides are compared in lower case. The cast to
  // unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(ServiceTest, RoutesAndGuardsAnswerWithTheirTexts) {
  auto collector = start_listening(
      write_config(store_endpoint(), 0, "collect_host = false\nmax_request_bytes = 1024"));
  const int port = collector.port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string protobuf = "content-type: application/x-protobuf";
  const std::string text = "content-type: text/plain; charset=utf-8";
  // In protobuf a byte with its top bit set announces a further byte, so three of 0xff form a
  // number that never ends and cannot be parsed.
  ASSERT_TRUE(testing::write_file(dir_ / "garbage.bin", "\xff\xff\xff"));
  // The two sizes sit on either side of the limit of 1024: 1025 bytes are refused for their length
  // with 413, while exactly 1024 pass that check and fail only in parsing. Zero bytes do so
  // because 0 is not a valid protobuf field number.
  ASSERT_TRUE(testing::write_file(dir_ / "big.bin", std::string(1025, 'x')));
  ASSERT_TRUE(testing::write_file(dir_ / "exact.bin", std::string(1024, '\0')));
  const std::string garbage = "@" + (dir_ / "garbage.bin").string();
  const std::string big = "@" + (dir_ / "big.bin").string();
  const std::string exact = "@" + (dir_ / "exact.bin").string();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string header;  // a header line the answer must carry (lower case), or ""
  };
  // The cases also fix the order of the checks. An oversized body with a JSON type gets 413, so
  // length comes before type; garbage with a JSON type or with gzip gets 415, so both come before
  // parsing. An empty body is a valid, empty protobuf message and gets 200, and a query string
  // does not affect the route.
  const Case cases[] = {
      {{base + "/health"}, 200, "ok", text},
      {{"-I", base + "/health"}, 200, "", ""},
      {{"-X", "POST", base + "/health"}, 405, "", "allow: get"},
      {{base + "/v1/metrics"}, 405, "", "allow: post"},
      {{"-X", "POST", base + "/v1/metrics/"}, 404, "", ""},
      {{"-X", "POST", base + "/v1/metric"}, 404, "", ""},
      {{"-H", protobuf, "--data-binary", "", base + "/v1/metrics?from=test"},
       200,
       "",
       "content-type: application/x-protobuf"},
      {{"-H", "content-type: application/json", "--data-binary", garbage, base + "/v1/metrics"},
       415,
       "use application/x-protobuf",
       text},
      {{"-H", protobuf, "-H", "content-encoding: gzip", "--data-binary", garbage,
        base + "/v1/logs"},
       415,
       "compressed OTLP is not enabled; send uncompressed protobuf",
       text},
      {{"-H", "content-type: application/json", "--data-binary", big, base + "/v1/traces"},
       413,
       "Failed to buffer the request body: length limit exceeded",
       text},
      {{"-H", protobuf, "--data-binary", exact, base + "/v1/metrics"},
       400,
       "invalid OTLP protobuf",
       text},
      {{"-H", protobuf, "--data-binary", garbage, base + "/v1/metrics"},
       400,
       "invalid OTLP protobuf",
       text},
      {{"-H", protobuf, "--data-binary", garbage, base + "/v1/traces"},
       400,
       "invalid OTLP traces protobuf",
       text},
      {{"-H", protobuf, "--data-binary", garbage, base + "/v1/logs"},
       400,
       "invalid OTLP logs protobuf",
       text},
  };
  for (const Case& c : cases) {
    // Names the failing case by its URL, which is last in every list, and its first argument.
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    const Exchange exchange = curl_exchange(c.args);
    EXPECT_EQ(exchange.status, c.status);
    EXPECT_EQ(exchange.body, c.body);
    if (!c.header.empty()) {
      EXPECT_NE(lower(exchange.headers).find(c.header), std::string::npos) << exchange.headers;
    }
  }
  // The one export answered 200 held no points and the others were refused, so nothing may have
  // been stored.
  EXPECT_TRUE(store_->list_keys("t1", "metrics").empty());
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(10s), 0);
  EXPECT_EQ(collector->drain_err(1s), "");  // refusals are silent
}

TEST_F(ServiceTest, InFlightLimitAnswers429WhileHealthStillAnswers) {
  auto collector = start_listening(
      write_config(store_endpoint(), 0, "collect_host = false\nmax_inflight_requests = 1"));
  const int port = collector.port;
  store_->set_delay(Method::BulkWrite, 1500ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Written once and read by both exports, so the second request does not touch the file while the
  // first may still be using it.
  const std::string body = "@" + metrics_export_file(dir_ / "export.pb");
  testing::ChildProcess first("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                "content-type: application/x-protobuf",
                                                "--data-binary", body, base + "/v1/metrics"});
  // Once the store has the call, the first export holds the only permit, and it keeps it for the
  // 1.5 s delay. The three requests that follow have to fit into that time.
  ASSERT_TRUE(store_->wait_for_call_count(Method::BulkWrite, 1, 10s));

  const Exchange second = curl_exchange(
      {"-H", "content-type: application/x-protobuf", "--data-binary", body, base + "/v1/metrics"});
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "collector at capacity; retry");
  const Exchange unknown = curl_exchange({base + "/nothing-here"});
  EXPECT_EQ(unknown.status, 429);  // 404 answers take a permit too
  // Health is answered while the single permit is taken, so it does not go through the limit.
  const Exchange health = curl_exchange({base + "/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  ASSERT_EQ(first.wait_for_exit(20s), 0);
  EXPECT_EQ(first.drain_out(1s), "200");
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(10s), 0);
}

TEST_F(ServiceTest, HostObservationsAreStoredSoonAfterStart) {
  auto collector = start_listening(
      write_config(store_endpoint(), 0, "collect_host = true\nhost_interval_seconds = 1"));
  std::vector<std::string> keys;
  // The list is kept from the last poll, so the loop below examines the same keys that ended the
  // wait.
  ASSERT_TRUE(testing::eventually(
      [&] {
        keys = store_->list_keys("t1", "metrics");
        return !keys.empty();
      },
      5s));
  for (const std::string& key : keys) {
    EXPECT_TRUE(key.starts_with("metrics/v3/")) << key;
    // The configured collector_id is part of each key, as a path segment of its own.
    EXPECT_NE(key.find("/svc-test/"), std::string::npos) << key;
  }
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(20s), 0);
  EXPECT_EQ(collector->drain_err(1s), "");
}

// The stored metric points named "tarn.collector.*", read as they arrive.
class CollectorPoints {
 public:
  // Keeps a reference, so the store must outlive this object and must not be replaced while it is
  // in use.
  explicit CollectorPoints(const DevStore& store) : store_(store) {}

  // Reads the points stored since the last call.
  void read_new() {
    for (const std::string& key : store_.list_keys("t1", "metrics")) {
      // insert reports whether the key was new, so each object is read and parsed once however
      // often the store is listed. The prefix is tested first, which keeps other keys out of the
      // set.
      if (!key.starts_with("metrics/v3/") || !seen_.insert(key).second)
        continue;  // spans share the bucket
      const std::optional<std::string> body = store_.read_object("t1", "metrics", key);
      if (!body)
        continue;
      json::object point = json::parse(*body).as_object();
      if (point.at("metric").as_object().at("name").as_string().starts_with("tarn.collector."))
        points_.push_back(std::move(point));
    }
  }

  // The points of `name` whose attributes are exactly `attributes`.
  std::vector<const json::object*> find(
      std::string_view name, const std::vector<std::pair<std::string, std::string>>& attributes) {
    // The results point into points_, so they are valid only until the next read_new, which may
    // move the elements when it adds some.
    std::vector<const json::object*> found;
    for (const json::object& point : points_) {
      if (point.at("metric").as_object().at("name").as_string() != name)
        continue;
      const json::object& stored = point.at("attributes").as_object();
      // Equal sizes together with every requested pair being present make the match exact: asking
      // for signal alone does not return a point that also carries status.
      bool same = stored.size() == attributes.size();
      for (const auto& [key, value] : attributes) {
        // A missing attribute gives a null pointer, and the order of the && terms below keeps it
        // from being used.
        const json::value* attribute = stored.if_contains(key);
        same =
            same && attribute != nullptr && attribute->as_object().at("value").as_string() == value;
      }
      if (same)
        found.push_back(&point);
    }
    return found;
  }

 private:
  const DevStore& store_;
  std::set<std::string> seen_;
  std::vector<json::object> points_;
};

double number_of(const json::object& point) {
  // to_number accepts any JSON number, so a value written as 2 is read as well as 2.0.
  return point.at("value").as_object().at("double").to_number<double>();
}

TEST_F(ServiceTest, TheCollectorsOwnFiguresAreStoredWithEveryHostTick) {
  auto collector = start_listening(
      write_config(store_endpoint(), 0, "collect_host = true\nhost_interval_seconds = 1"));
  const int port = collector.port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest traces;
  auto* span = traces.add_resource_spans()->add_scope_spans()->add_spans();
  // OTLP trace ids are 16 bytes long and span ids 8; the times below make a span of 250 ms.
  span->set_trace_id(std::string(16, '\x05'));
  span->set_span_id(std::string(8, '\x06'));
  span->set_name("checkout");
  span->set_start_time_unix_nano(1'700'000'000'000'000'000ull);
  span->set_end_time_unix_nano(1'700'000'000'250'000'000ull);
  ASSERT_TRUE(testing::write_file(dir_ / "traces.pb", traces.SerializeAsString()));
  const std::string metrics_body = "@" + metrics_export_file(dir_ / "metrics.pb");
  const std::string protobuf = "content-type: application/x-protobuf";
  struct Export {
    std::vector<std::string> args;
    int status;
  };
  // Two metrics exports, one of traces and one refused for its type: the expected counts of 2, 1
  // and 1 below come straight from this list.
  const Export exports[] = {
      {{"-H", protobuf, "--data-binary", metrics_body, base + "/v1/metrics"}, 200},
      {{"-H", protobuf, "--data-binary", metrics_body, base + "/v1/metrics"}, 200},
      {{"-H", protobuf, "--data-binary", "@" + (dir_ / "traces.pb").string(), base + "/v1/traces"},
       200},
      {{"-H", "content-type: application/json", "--data-binary", "{}", base + "/v1/logs"}, 415},
  };
  for (const Export& e : exports)
    EXPECT_EQ(curl_exchange(e.args).status, e.status) << e.args.back();

  // Counts that no later tick changes: found once the first tick after the exports is stored.
  struct Expected {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    double value;
  };
  // The log export answered 415 counts as an answered export and not as a refused request, so that
  // last figure stays at 0. The value 0 must still be stored as a point, as a missing one would
  // not match.
  const std::vector<Expected> expected = {
      {"tarn.collector.exports.answered", {{"signal", "metrics"}, {"status", "200"}}, 2},
      {"tarn.collector.exports.answered", {{"signal", "traces"}, {"status", "200"}}, 1},
      {"tarn.collector.exports.answered", {{"signal", "logs"}, {"status", "415"}}, 1},
      {"tarn.collector.records.stored", {{"signal", "traces"}}, 1},
      {"tarn.collector.store.calls", {{"method", "PutSequence"}, {"outcome", "ok"}}, 1},
      {"tarn.collector.store.token_exchanges", {{"reason", "empty"}}, 1},
      {"tarn.collector.requests.refused", {}, 0},
  };
  CollectorPoints stored(*store_);
  // Searches everything read so far, so the figures may come from different ticks. Exact
  // comparison of doubles is fine here because the values are small whole numbers.
  auto all_found = [&] {
    stored.read_new();
    for (const Expected& e : expected) {
      bool found = false;
      for (const json::object* point : stored.find(e.name, e.attributes))
        found = found || number_of(*point) == e.value;
      if (!found)
        return false;
    }
    return true;
  };
  bool found = false;
  // Up to 60 polls with 250 ms between them, so about 15 s plus the time for reading, against a
  // tick every second.
  for (int poll = 0; poll < 60 && !found; ++poll) {
    found = all_found();
    if (!found)
      std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(found);
  // Repeats the search one figure at a time so that a failure names each missing one; found alone
  // tells only that something was missing.
  for (const Expected& e : expected) {
    bool seen = false;
    for (const json::object* point : stored.find(e.name, e.attributes))
      seen = seen || number_of(*point) == e.value;
    EXPECT_TRUE(seen) << e.name << " " << e.value;
  }

  // Counts that grow with the ticks: the metric points stored (the host's, these included) and
  // the bulk writes; cumulative sums from the process start, the duration as a histogram.
  const auto points_stored = stored.find("tarn.collector.records.stored", {{"signal", "metrics"}});
  ASSERT_FALSE(points_stored.empty());
  double most = 0;
  for (const json::object* point : points_stored) {
    most = std::max(most, number_of(*point));
    const json::object& metric = point->at("metric").as_object();
    EXPECT_EQ(metric.at("kind").as_string(), "sum");
    EXPECT_EQ(metric.at("temporality").as_string(), "cumulative");
    EXPECT_TRUE(metric.at("monotonic").as_bool());
    EXPECT_EQ(metric.at("unit").as_string(), "{record}");
    // Cumulative values can be compared only when they count from the same moment, so every point
    // of the series must carry the same start.
    EXPECT_EQ(point->at("start_timestamp_ns"), points_stored.front()->at("start_timestamp_ns"));
  }
  // The two metrics exports stored one point each before any host points are counted, so the
  // highest total must reach at least 2.
  EXPECT_GE(most, 2);
  EXPECT_FALSE(
      stored.find("tarn.collector.store.calls", {{"method", "BulkWrite"}, {"outcome", "ok"}})
          .empty());
  const auto durations = stored.find("tarn.collector.store.duration", {{"method", "BulkWrite"}});
  ASSERT_FALSE(durations.empty());
  // The last histogram read is examined for its form. An OTLP histogram has one more bucket than
  // it has bounds, so 16 counts stand for 15 bounds.
  const json::object& histogram = durations.back()->at("value").as_object();
  EXPECT_EQ(histogram.at("type").as_string(), "histogram");
  EXPECT_GE(histogram.at("count").to_number<double>(), 1);
  EXPECT_EQ(histogram.at("bucket_counts").as_array().size(), 16u);
  EXPECT_FALSE(stored.find("tarn.collector.requests.active", {}).empty());

  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(20s), 0);
  EXPECT_EQ(collector->drain_err(1s), "");
}

}  // namespace
}  // namespace tarn

#include <boost/json/src.hpp>
