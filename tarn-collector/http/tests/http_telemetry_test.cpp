// What the front end counts in the process figures: each export request once, over HTTP/1.1 and
// HTTP/2 alike, by signal and answer status; a client gone as abandoned, not answered; refusals
// at the in-flight limit and the permits held. The tests read the figures' changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "stand_in_refusal.hpp"
#include "tarn/child_process.hpp"
#include "tarn/http.hpp"
#include "tarn/telemetry.hpp"
#include "tarn/testing.hpp"

namespace tarn::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using tarn::testing::eventually;
using telemetry::Snapshot;

// A server on its own io_context. "/v1/metrics" answers the status its body names, or waits for
// the gate when the body is "wait"; "/v1/traces" and "/v1/logs" check the content headers and
// answer 200.
class CountingServer {
 public:
  // Each channel gets its buffer size here. A signal sent while no coroutine is waiting is kept,
  // so a release that comes before the handler reaches the gate is not lost.
  explicit CountingServer(uint64_t max_inflight = 4) : shutdown_(io_, 1), gate_(io_, 16) {
    ExportHandlers handlers;
    handlers.metrics = [this](const RequestHeaders&,
                              std::string body) -> asio::awaitable<HttpAnswer> {
      if (body == "wait") {
        ++waiting;
        // as_tuple hands an error back as a value instead of throwing it, so the decrement of
        // `waiting` below runs however the receive ends.
        co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
        --waiting;
        co_return text_answer(200, "released");
      }
      // The body is the status to answer: "503" gives an empty 503. A body that is neither "wait"
      // nor starts with a number makes stoul throw, so tests must send digits here.
      co_return empty_answer(static_cast<unsigned>(std::stoul(body)));
    };
    auto checked = [](const RequestHeaders& headers, std::string) -> asio::awaitable<HttpAnswer> {
      if (std::optional<HttpAnswer> refusal = stand_in_refusal(headers))
        co_return std::move(*refusal);
      co_return empty_answer(200);
    };
    handlers.traces = checked;
    handlers.logs = checked;
    RouterOptions options;
    options.max_request_bytes = 16;
    options.max_inflight_requests = max_inflight;
    RouterPtr router = make_router(std::move(handlers), options);
    Result<tcp::acceptor> acceptor =
        bind_listener(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(acceptor.has_value());
    // Port 0 above lets the system pick a free port, so the real one has to be read back. This
    // must come before the acceptor is moved into serve.
    base = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    // serve is spawned before the threads start. That gives io_ work to do, so run() does not
    // return at once; the future later tells the destructor that serve has finished.
    served_ =
        asio::co_spawn(io_, serve(std::move(*acceptor), router, wait_shutdown()), asio::use_future);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters. Shutdown is signalled first, then the gate is filled so that handlers still
  // waiting can finish, then serve gets ten seconds to end. Only after that is io_ stopped, and
  // the threads are joined because destroying a joinable std::thread terminates the process.
  ~CountingServer() {
    shutdown_.try_send(boost::system::error_code());
    release(16);
    if (served_.wait_for(10s) != std::future_status::ready)
      ADD_FAILURE() << "serve did not complete";
    io_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  void release(int count = 1) {
    for (int i = 0; i < count; ++i)
      gate_.try_send(boost::system::error_code());
  }

  std::string base;
  // Changed on the io_ threads and read from the test's thread, hence atomic. A test polls it to
  // know that a request has really reached its handler.
  std::atomic<int> waiting{0};

 private:
  asio::awaitable<void> wait_shutdown() {
    co_await shutdown_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Declared before the channels because they are built on it, and so destroyed after them.
  asio::io_context io_{2};
  Channel shutdown_;
  Channel gate_;
  std::future<Result<void>> served_;
  std::vector<std::thread> threads_;
};

const std::string kProto = "content-type: application/x-protobuf";

// curl's arguments for one request; HTTP/2 with prior knowledge when `http2`.
std::vector<std::string> curl_args(bool http2, std::vector<std::string> request) {
  // The answer's body is thrown away and only the status code is written out, so curl's whole
  // standard output is a string such as "415".
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}"};
  if (http2)
    args.push_back("--http2-prior-knowledge");
  args.insert(args.end(), request.begin(), request.end());
  return args;
}

// Without a fail option curl exits with 0 for a 4xx or 5xx answer too, so the exit check here
// catches transport failures and leaves the status for the caller to judge. A request meant to
// time out cannot go through this helper.
std::string status_of(bool http2, std::vector<std::string> request) {
  const testing::ProcessResult result =
      testing::run_process("/usr/bin/curl", curl_args(http2, std::move(request)), {}, 20s);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out;
}

uint64_t answered(const Snapshot& figures, Signal signal, unsigned status) {
  return figures.exports_answered[telemetry::index(signal)][telemetry::status_slot(status)];
}

TEST(FrontEndCounts, EachExportRequestOnceBySignalAndStatusOverBothProtocols) {
  CountingServer server;
  // The figures belong to the whole process and other tests add to them, so each test compares
  // with a snapshot taken before its first request.
  const Snapshot before = telemetry::process().snapshot();
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const std::string& base = server.base;
    EXPECT_EQ(status_of(http2, {"-H", kProto, "--data-binary", "200", base + "/v1/metrics"}),
              "200");
    EXPECT_EQ(status_of(http2, {"-H", kProto, "--data-binary", "503", base + "/v1/metrics"}),
              "503");
    EXPECT_EQ(status_of(http2, {"-H", "content-type: application/json", "--data-binary", "x",
                                base + "/v1/logs"}),
              "415");
    // 17 bytes is one more than the 16 the server's router was given, the smallest body that must
    // be refused for its size.
    EXPECT_EQ(status_of(http2,
                        {"-H", kProto, "--data-binary", std::string(17, 'x'), base + "/v1/traces"}),
              "413");
    // Not export requests: the health path, a wrong method, an unknown path.
    EXPECT_EQ(status_of(http2, {base + "/health"}), "200");
    EXPECT_EQ(status_of(http2, {base + "/v1/metrics"}), "405");
    EXPECT_EQ(status_of(http2, {"-X", "POST", base + "/v1/metric"}), "404");
  }
  const Snapshot after = telemetry::process().snapshot();

  Snapshot expected_change;
  struct Count {
    Signal signal;
    unsigned status;
  };
  for (const Count count : {Count{Signal::metrics, 200}, Count{Signal::metrics, 503},
                            Count{Signal::logs, 415}, Count{Signal::traces, 413}}) {
    // Two, because the loop above sends each request once over HTTP/1.1 and once over HTTP/2.
    expected_change
        .exports_answered[telemetry::index(count.signal)][telemetry::status_slot(count.status)] = 2;
  }
  // Walks the whole table of signals and statuses, not just the four expected cells, so a request
  // counted under a wrong signal or status, or one of the non-export requests counted at all,
  // shows up as a difference.
  for (size_t s = 0; s < kSignalCount; ++s) {
    for (size_t slot = 0; slot < telemetry::kStatusSlotCount; ++slot) {
      EXPECT_EQ(after.exports_answered[s][slot] - before.exports_answered[s][slot],
                expected_change.exports_answered[s][slot])
          << signal_name(kSignals[s]) << " " << telemetry::status_slot_name(slot);
    }
    EXPECT_EQ(after.exports_abandoned[s], before.exports_abandoned[s]);
  }
  EXPECT_EQ(after.requests_refused, before.requests_refused);
  // Polled rather than read once, since curl may have its answer before the server has given the
  // permit back.
  EXPECT_TRUE(eventually(
      [&] { return telemetry::process().snapshot().requests_active == before.requests_active; }));
}

TEST(FrontEndCounts, RefusalsAtTheLimitAndThePermitsHeld) {
  // A limit of one lets a single waiting request use up all the permits, so the next requests meet
  // the limit without any race between clients.
  CountingServer server(1);
  const Snapshot before = telemetry::process().snapshot();
  testing::ChildProcess held(
      "/usr/bin/curl",
      curl_args(false, {"-H", kProto, "--data-binary", "wait", server.base + "/v1/metrics"}));
  // The later requests must not start until the held one is inside its handler; otherwise one of
  // them could take the permit instead.
  ASSERT_TRUE(eventually([&] { return server.waiting == 1; }));
  EXPECT_EQ(telemetry::process().snapshot().requests_active, before.requests_active + 1);

  EXPECT_EQ(status_of(true, {"-H", kProto, "--data-binary", "x", server.base + "/v1/traces"}),
            "429");
  EXPECT_EQ(status_of(false, {server.base + "/nowhere"}), "429");  // refused, not an export
  // The health path still answers 200 with the limit reached, so it adds nothing to the refusals
  // checked below.
  EXPECT_EQ(status_of(false, {server.base + "/health"}), "200");
  Snapshot figures = telemetry::process().snapshot();
  // Two refusals, the traces request and the unknown path, but just one of them is an export. The
  // next line therefore expects a rise of 1 in the traces 429 count.
  EXPECT_EQ(figures.requests_refused - before.requests_refused, 2u);
  EXPECT_EQ(answered(figures, Signal::traces, 429) - answered(before, Signal::traces, 429), 1u);
  // The held request is still waiting at the gate, so it must not show as answered yet; the same
  // figure is checked again after the release.
  EXPECT_EQ(answered(figures, Signal::metrics, 200), answered(before, Signal::metrics, 200));

  server.release();
  ASSERT_EQ(held.wait_for_exit(20s), 0);
  EXPECT_EQ(held.drain_out(1s), "200");
  EXPECT_TRUE(eventually(
      [&] { return telemetry::process().snapshot().requests_active == before.requests_active; }));
  figures = telemetry::process().snapshot();
  EXPECT_EQ(answered(figures, Signal::metrics, 200) - answered(before, Signal::metrics, 200), 1u);
}

TEST(FrontEndCounts, AClientGoneIsAbandonedNotAnswered) {
  CountingServer server;
  const Snapshot before = telemetry::process().snapshot();
  for (const bool http2 : {false, true}) {
    // The gate stays shut during this test's requests, so curl gives up after its one second and
    // closes while the handler is still waiting.
    std::vector<std::string> request = {
        "--max-time", "1", "-H", kProto, "--data-binary", "wait", server.base + "/v1/metrics"};
    const testing::ProcessResult result =
        testing::run_process("/usr/bin/curl", curl_args(http2, request), {}, 20s);
    EXPECT_EQ(result.exit_status, 28) << "curl's timeout";  // the client gives up
  }
  const size_t metrics = telemetry::index(Signal::metrics);
  EXPECT_TRUE(eventually([&] {
    // One abandoned request for each protocol, hence 2. The server notices the closed connection
    // in its own time, so the figure is polled.
    return telemetry::process().snapshot().exports_abandoned[metrics] ==
           before.exports_abandoned[metrics] + 2;
  }));
  const Snapshot after = telemetry::process().snapshot();
  // Compares the metrics counts for every status slot at once: an abandoned request must not turn
  // up under any status.
  EXPECT_EQ(after.exports_answered[metrics], before.exports_answered[metrics]);
  EXPECT_TRUE(eventually(
      [&] { return telemetry::process().snapshot().requests_active == before.requests_active; }));
}

}  // namespace
}  // namespace tarn::http
