// The front end served in-process on 127.0.0.1, port 0, with fake export handlers; HTTP/1.1
// clients in the test, HTTP/2 through curl (prior knowledge) and raw frames.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tarn/child_process.hpp"
#include "tarn/http.hpp"
#include "tarn/testing.hpp"

namespace tarn::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr uint64_t kLimit = 1000;
const std::string kProto = "content-type: application/x-protobuf\r\n";

using tarn::testing::eventually;

// Counts handler frames alive; tells whether a cancelled handler was really let go.
struct LiveCount {
  explicit LiveCount(std::atomic<int>& count) : count(count) { ++count; }
  ~LiveCount() { --count; }
  std::atomic<int>& count;
};

// A server on its own two-thread io_context. Handlers: "/v1/metrics" waits for the gate when
// `gated` (else echoes), "/v1/traces" and "/v1/logs" echo. Echo answers the body (or its size
// when longer than 64 bytes) after the content header checks.
struct ServerSettings {
  uint64_t max_inflight = 4;
  uint64_t max_request_bytes = kLimit;
  std::chrono::steady_clock::duration request_deadline = kRequestDeadline;
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

class TestServer {
 public:
  explicit TestServer(ServerSettings settings = {}) : shutdown_(io_, 1), gate_(io_, 16) {
    RouterOptions router_options;
    router_options.max_request_bytes = settings.max_request_bytes;
    router_options.max_inflight_requests = settings.max_inflight;
    router_options.request_deadline = settings.request_deadline;
    ServeOptions serve_options;
    serve_options.linger_timeout = 200ms;
    serve_options.header_timeout = settings.header_timeout;
    serve_options.idle_timeout = settings.idle_timeout;
    ExportHandlers handlers;
    handlers.metrics = [this](const RequestHeaders& headers,
                              std::string body) -> asio::awaitable<HttpAnswer> {
      if (!gated)
        co_return co_await echo("metrics", headers, std::move(body));
      const LiveCount live(live_handlers);
      ++started;
      co_await gate_.async_receive(asio::use_awaitable);
      co_return text_answer(200, "released");
    };
    handlers.traces = [](const RequestHeaders& headers, std::string body) {
      return echo("traces", headers, std::move(body));
    };
    handlers.logs = [this](const RequestHeaders& headers,
                           std::string body) -> asio::awaitable<HttpAnswer> {
      if (logs_delay_ms == 0)
        co_return co_await echo("logs", headers, std::move(body));
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(logs_delay_ms.load()));
      co_await timer.async_wait(asio::use_awaitable);
      co_return text_answer(200, "slow");
    };
    router = make_router(std::move(handlers), router_options);
    served = served_.get_future().share();

    Result<tcp::acceptor> acceptor =
        bind_listener(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(acceptor.has_value());
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io_, serve(std::move(*acceptor), router, wait_shutdown(), serve_options),
                   [this](const std::exception_ptr& error, Result<void> result) {
                     served_.set_value(!error && result.has_value());
                   });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ~TestServer() {
    trigger_shutdown();
    release(16);
    if (served.wait_for(10s) != std::future_status::ready)
      ADD_FAILURE() << "serve did not complete";
    io_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  void trigger_shutdown() { shutdown_.try_send(boost::system::error_code()); }
  void release(int count = 1) {
    for (int i = 0; i < count; ++i)
      gate_.try_send(boost::system::error_code());
  }
  uint64_t permits() const { return free_permits(*router); }

  RouterPtr router;
  uint16_t port = 0;
  std::atomic<bool> gated{false};
  std::atomic<int> started{0};
  std::atomic<int> live_handlers{0};
  std::atomic<int> logs_delay_ms{0};
  std::shared_future<bool> served;

 private:
  static asio::awaitable<HttpAnswer> echo(std::string name, const RequestHeaders& headers,
                                          std::string body) {
    if (std::optional<HttpAnswer> refusal = check_otlp_headers(headers))
      co_return std::move(*refusal);
    co_return text_answer(200,
                          name + ":" + (body.size() <= 64 ? body : std::to_string(body.size())));
  }

  asio::awaitable<void> wait_shutdown() {
    co_await shutdown_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_{2};
  Channel shutdown_;
  Channel gate_;
  std::promise<bool> served_;
  std::vector<std::thread> threads_;
};

struct Reply {
  unsigned status = 0;  // 0: no answer could be read
  std::string body;
  beast::http::fields headers;
  bool keep_alive = false;
};

// A blocking HTTP/1.1 client; every operation gives up after ten seconds.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }

  Reply read_reply(bool head_request = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (head_request)
      parser.skip(true);
    boost::system::error_code result = asio::error::timed_out;
    beast::http::async_read(socket_, buffer_, parser,
                            [&](boost::system::error_code ec, size_t) { result = ec; });
    run();
    Reply reply;
    if (result)
      return reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    reply.headers = parser.get().base();
    reply.keep_alive = parser.get().keep_alive();
    return reply;
  }

  // Reads until the server closes the connection; false when it stays open for ten seconds.
  bool wait_closed() {
    bool closed = false;
    std::function<void()> read_more = [&] {
      socket_.async_read_some(buffer_.prepare(4096), [&](boost::system::error_code ec, size_t n) {
        buffer_.commit(n);
        if (ec)
          closed = true;
        else
          read_more();
      });
    };
    read_more();
    run();
    return closed;
  }

  // Waits for the first bytes from the server; they stay in the buffer.
  bool wait_for_bytes() {
    bool received = false;
    socket_.async_read_some(buffer_.prepare(4096), [&](boost::system::error_code ec, size_t n) {
      buffer_.commit(n);
      received = !ec && n > 0;
    });
    run();
    return received;
  }

  // The bytes received so far and any that arrive within ten seconds; empty once closed.
  std::string take() {
    if (buffer_.size() == 0)
      wait_for_bytes();
    std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return bytes;
  }

  // Everything received until the server closes the connection.
  std::string read_to_end() {
    wait_closed();
    return beast::buffers_to_string(buffer_.data());
  }

  void shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void run() {
    io_.restart();
    io_.run_for(10s);
    if (!io_.stopped()) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

Reply ask(uint16_t port, const std::string& request, bool head_request = false) {
  Client client(port);
  client.send(request);
  return client.read_reply(head_request);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = kProto) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" +
         std::string(extra) + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// ----- routes --------------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
  std::string allow;  // expected allow header, "" when there should be none
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, AnswerAsExpected) {
  TestServer server;
  const RouteCase& c = GetParam();
  const Reply reply = ask(server.port, c.request);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(std::string(reply.headers["allow"]), c.allow);
  if (!c.body.empty())
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
  else
    EXPECT_EQ(reply.headers.count("content-type"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"health", "GET /health HTTP/1.1\r\nhost: t\r\n\r\n", 200, "ok", ""},
        RouteCase{"health_query", "GET /health?probe=1 HTTP/1.1\r\nhost: t\r\n\r\n", 200, "ok", ""},
        RouteCase{"post_health", post("/health", ""), 405, "", "GET,HEAD"},
        RouteCase{"get_metrics", "GET /v1/metrics HTTP/1.1\r\nhost: t\r\n\r\n", 405, "", "POST"},
        RouteCase{"head_metrics", "HEAD /v1/metrics HTTP/1.1\r\nhost: t\r\n\r\n", 405, "", "POST"},
        RouteCase{"put_logs", post("/v1/logs", "").replace(0, 4, "PUT"), 405, "", "POST"},
        RouteCase{"trailing_slash", post("/v1/metrics/", "x"), 404, "", ""},
        RouteCase{"misspelt", post("/v1/metric", "x"), 404, "", ""},
        RouteCase{"root", "GET / HTTP/1.1\r\nhost: t\r\n\r\n", 404, "", ""},
        RouteCase{"metrics", post("/v1/metrics", "abc"), 200, "metrics:abc", ""},
        RouteCase{"traces", post("/v1/traces", "abc"), 200, "traces:abc", ""},
        RouteCase{"logs_query", post("/v1/logs?x=y", "abc"), 200, "logs:abc", ""},
        RouteCase{"empty_body", post("/v1/logs", ""), 200, "logs:", ""},
        RouteCase{"absolute_form", post("http://127.0.0.1:4318/v1/traces?x=1", "abc"), 200,
                  "traces:abc", ""},
        RouteCase{"absolute_form_no_path", "GET http://127.0.0.1:4318 HTTP/1.1\r\nhost: t\r\n\r\n",
                  404, "", ""}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST(Routes, HeadHealthHasLengthButNoBody) {
  TestServer server;
  Client client(server.port);
  client.send("HEAD /health HTTP/1.1\r\nhost: t\r\n\r\n");
  const Reply head = client.read_reply(/*head_request=*/true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], "2");
  EXPECT_EQ(head.headers["content-type"], "text/plain; charset=utf-8");
  // Nothing but the next answer follows on the same connection.
  client.send("GET /health HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_EQ(client.read_reply().body, "ok");
}

TEST(Routes, KeepAliveServesSeveralRequests) {
  TestServer server;
  Client client(server.port);
  for (int i = 0; i < 3; ++i) {
    client.send(post("/v1/traces", std::to_string(i)));
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.body, "traces:" + std::to_string(i));
    EXPECT_TRUE(reply.keep_alive);
  }
  // Pipelined: both requests in one write, answered in order.
  client.send(post("/v1/logs", "a") + "GET /health HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_EQ(client.read_reply().body, "logs:a");
  EXPECT_EQ(client.read_reply().body, "ok");
}

// ----- body guards ---------------------------------------------------------------------------

std::string chunked_post(std::string_view path, const std::vector<std::string>& chunks,
                         bool finish = true) {
  std::string request = std::string("POST ") + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" +
                        kProto + "transfer-encoding: chunked\r\n\r\n";
  for (const std::string& chunk : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    request += size + chunk + "\r\n";
  }
  if (finish)
    request += "0\r\n\r\n";
  return request;
}

struct BodyCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
};

class BodyGuards : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyGuards, AnswerAsExpected) {
  TestServer server;
  const Reply reply = ask(server.port, GetParam().request);
  EXPECT_EQ(reply.status, GetParam().status);
  EXPECT_EQ(reply.body, GetParam().body);
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
}

const std::string kAtLimit(kLimit, 'a');
const std::string kOverLimit(kLimit + 1, 'a');
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

INSTANTIATE_TEST_SUITE_P(
    Table, BodyGuards,
    ::testing::Values(
        BodyCase{"exact_limit", post("/v1/traces", kAtLimit), 200, "traces:1000"},
        BodyCase{"over_limit", post("/v1/traces", kOverLimit), 413, kTooLarge},
        BodyCase{"over_limit_before_content_type",
                 post("/v1/traces", kOverLimit, "content-type: application/json\r\n"), 413,
                 kTooLarge},
        BodyCase{"json", post("/v1/traces", "{}", "content-type: application/json\r\n"), 415,
                 "use application/x-protobuf"},
        BodyCase{"missing_type", post("/v1/traces", "x", ""), 415, "use application/x-protobuf"},
        BodyCase{"gzip", post("/v1/traces", "x", kProto + "content-encoding: gzip\r\n"), 415,
                 "compressed OTLP is not enabled; send uncompressed protobuf"},
        BodyCase{"chunked_exact_limit",
                 chunked_post("/v1/logs", {std::string(600, 'b'), std::string(400, 'c')}), 200,
                 "logs:1000"},
        BodyCase{"chunked_over_limit",
                 chunked_post("/v1/logs", {std::string(600, 'b'), std::string(401, 'c')}), 413,
                 kTooLarge},
        BodyCase{"chunked_small", chunked_post("/v1/logs", {"ab", "cd"}), 200, "logs:abcd"},
        BodyCase{"bad_chunk",
                 "POST /v1/logs HTTP/1.1\r\nhost: t\r\n" + kProto +
                     "transfer-encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                 400, "Failed to buffer the request body: bad chunk"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST(BodyGuards, TruncatedBodyIsAnsweredWithTheReadError) {
  TestServer server;
  Client client(server.port);
  std::string request = post("/v1/traces", std::string(100, 'x'));
  request.resize(request.size() - 40);
  client.send(request);
  client.shutdown_send();
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: partial message");
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
}

TEST(BodyGuards, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server;
  Client client(server.port);
  client.send("POST /v1/traces HTTP/1.1\r\nhost: t\r\n" + kProto +
              "expect: 100-continue\r\ncontent-length: 3\r\n\r\n");
  const Reply interim = client.read_reply();
  EXPECT_EQ(interim.status, 100u);
  client.send("xyz");
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "traces:xyz");
}

TEST(BodyGuards, OversizedLengthIsRefusedWithoutWaitingForTheBody) {
  TestServer server;
  Client client(server.port);
  client.send("POST /v1/traces HTTP/1.1\r\nhost: t\r\n" + kProto +
              "expect: 100-continue\r\ncontent-length: 1000000000\r\n\r\n");
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 413u);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_TRUE(client.wait_closed());
}

// ----- in-flight limit and deadline ----------------------------------------------------------

TEST(InflightLimit, SecondExportIsRefusedAtOnceWhileHealthAnswers) {
  TestServer server({.max_inflight = 1});
  server.gated = true;
  Client first(server.port);
  first.send(post("/v1/metrics", "x"));
  ASSERT_TRUE(eventually([&] { return server.started == 1; }));
  EXPECT_EQ(server.permits(), 0u);

  // Refused without the body being read; the connection is closed after the answer.
  Client second(server.port);
  second.send(post("/v1/traces", "y"));
  const Reply refused = second.read_reply();
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "collector at capacity; retry");
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(refused.keep_alive);
  EXPECT_EQ(ask(server.port, post("/nowhere", "")).status, 429u);
  EXPECT_EQ(ask(server.port, "GET /v1/logs HTTP/1.1\r\nhost: t\r\n\r\n").status, 429u);

  const Reply health = ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");

  server.release();
  EXPECT_EQ(first.read_reply().body, "released");
  EXPECT_TRUE(eventually([&] { return server.permits() == 1; }));
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).status, 200u);
}

TEST(Deadline, HandlerIsCancelledAnd504Answered) {
  TestServer server({.max_inflight = 1, .request_deadline = 300ms});
  server.gated = true;
  const Reply reply = ask(server.port, post("/v1/metrics", "x"));
  EXPECT_EQ(reply.status, 504u);
  EXPECT_EQ(reply.body, "persistence deadline exceeded; retry identical request");
  EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(server.live_handlers, 0);
  EXPECT_EQ(server.permits(), 1u);
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).body, "traces:y");
}

TEST(Deadline, CoversABodyThatNeverEnds) {
  TestServer server({.max_inflight = 1, .request_deadline = 300ms});
  Client client(server.port);
  client.send(chunked_post("/v1/logs", {"abc"}, /*finish=*/false));
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 504u);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(server.permits(), 1u);
}

// ----- clients that misbehave ----------------------------------------------------------------

TEST(Misbehaving, DisconnectMidBodyReturnsThePermit) {
  TestServer server({.max_inflight = 1});
  {
    Client client(server.port);
    std::string request = post("/v1/traces", std::string(500, 'x'));
    request.resize(request.size() - 100);
    client.send(request);
    ASSERT_TRUE(eventually([&] { return server.permits() == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return server.permits() == 1; }));
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).body, "traces:y");
}

TEST(Misbehaving, DisconnectDuringHandlerCancelsIt) {
  TestServer server({.max_inflight = 1});
  server.gated = true;
  {
    Client client(server.port);
    client.send(post("/v1/metrics", "x"));
    ASSERT_TRUE(eventually([&] { return server.started == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return server.live_handlers == 0 && server.permits() == 1; }));
}

struct GarbageCase {
  const char* name;
  std::string bytes;
  unsigned status;  // 0: the connection closes without an answer
};

class Garbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(Garbage, EndsTheConnectionAndOthersAreServed) {
  TestServer server;
  Client client(server.port);
  client.send(GetParam().bytes);
  if (GetParam().status != 0) {
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_FALSE(reply.keep_alive);
  }
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n").body, "ok");
  EXPECT_EQ(server.permits(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Garbage,
    ::testing::Values(
        GarbageCase{"text", "hello there\r\n\r\n", 400},
        GarbageCase{"binary", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9), 400},
        GarbageCase{"bad_length", "POST /v1/logs HTTP/1.1\r\ncontent-length: 12x\r\n\r\n", 400},
        GarbageCase{"huge_header",
                    "GET /health HTTP/1.1\r\nx-big: " + std::string(70 * 1024, 'h') + "\r\n\r\n",
                    431},
        GarbageCase{"almost_http2_preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 0}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return info.param.name; });

TEST(Misbehaving, SilentClientIsDisconnectedAfterTheHeaderTimeout) {
  TestServer server({.header_timeout = 200ms});
  Client silent(server.port);
  EXPECT_TRUE(silent.wait_closed());
  Client slow(server.port);
  slow.send("GET /health HTTP/1.1\r\n");
  EXPECT_TRUE(slow.wait_closed());
}

// ----- HTTP/2 --------------------------------------------------------------------------------

struct CurlResult {
  int exit_status = -1;
  std::string out;
};

CurlResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "--http2-prior-knowledge", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  const testing::ProcessResult result = testing::run_process("/usr/bin/curl", all);
  if (result.exit_status != 0)
    ADD_FAILURE() << "curl: " << result.err;
  return CurlResult{result.exit_status, result.out};
}

std::string url(const TestServer& server, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(server.port) + std::string(path);
}

const std::string kWriteOut = "\n%{http_code} %{http_version}";

TEST(Http2, RoutesAndGuards) {
  TestServer server;
  tarn::testing::TempDir dir;
  const std::string at_limit = dir.write("at", kAtLimit);
  const std::string over_limit = dir.write("over", kOverLimit);
  const std::string proto = "content-type: application/x-protobuf";

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{url(server, "/health")}, "ok\n200 2"},
      {{"-I", url(server, "/health")}, "200 2"},
      {{"-X", "POST", url(server, "/health")}, "\n405 2"},
      {{url(server, "/v1/metrics/")}, "\n404 2"},
      {{"-H", proto, "--data-binary", "@" + at_limit, url(server, "/v1/traces")},
       "traces:1000\n200 2"},
      {{"-H", proto, "--data-binary", "@" + over_limit, url(server, "/v1/traces")},
       kTooLarge + "\n413 2"},
      {{"-H", "content-type: text/plain", "--data-binary", "@" + over_limit,
        url(server, "/v1/logs")},
       kTooLarge + "\n413 2"},
      {{"-H", "content-type: text/plain", "--data-binary", "x", url(server, "/v1/logs")},
       "use application/x-protobuf\n415 2"},
      // A trailing blank reaches the content checks byte for byte.
      {{"-H", proto + " ", "--data-binary", "x", url(server, "/v1/logs")},
       "use application/x-protobuf\n415 2"},
      {{"-H", proto, "--data-binary", "abc", url(server, "/v1/logs?q")}, "logs:abc\n200 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "-", "-w", kWriteOut});
    const CurlResult result = curl(args);
    EXPECT_EQ(result.exit_status, 0) << c.args.back();
    const std::string out =
        c.args.front() == "-I" ? result.out.substr(result.out.rfind('\n') + 1) : result.out;
    EXPECT_EQ(out, c.out) << c.args.back();
  }
  EXPECT_EQ(server.permits(), 4u);
}

TEST(Http2, AllowHeaderAndHeadLength) {
  TestServer server;
  const CurlResult get_metrics = curl({"-D", "-", "-o", "/dev/null", url(server, "/v1/metrics")});
  EXPECT_NE(get_metrics.out.find("HTTP/2 405"), std::string::npos) << get_metrics.out;
  EXPECT_NE(get_metrics.out.find("allow: POST"), std::string::npos) << get_metrics.out;
  const CurlResult head = curl({"-I", url(server, "/health")});
  EXPECT_NE(head.out.find("content-length: 2"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("content-type: text/plain; charset=utf-8"), std::string::npos);
}

TEST(Http2, LargeBodyAtTheLimit) {
  // 16 MiB, the largest limit the configuration allows.
  constexpr uint64_t kBig = 16 * 1024 * 1024;
  TestServer server({.max_request_bytes = kBig});
  tarn::testing::TempDir dir;
  const std::string big = dir.write("big", std::string(kBig, 'z'));
  const CurlResult result = curl({"-H", "content-type: application/x-protobuf", "--data-binary",
                                  "@" + big, "-w", kWriteOut, url(server, "/v1/traces")});
  EXPECT_EQ(result.out, "traces:" + std::to_string(kBig) + "\n200 2");
}

TEST(Http2, StreamsOfOneConnectionCountAgainstTheLimit) {
  // nghttp sends all its requests as concurrent streams of one connection. (curl 7.88 fails
  // multiplexed uploads with --parallel by itself.)
  TestServer server({.max_inflight = 1});
  server.logs_delay_ms = 1000;
  tarn::testing::TempDir dir;
  const std::string body = dir.write("body", "x");
  const testing::ProcessResult result = testing::run_process(
      "/usr/bin/nghttp", {"-v", "-d", body, "-H", "content-type: application/x-protobuf",
                          url(server, "/v1/logs?first"), url(server, "/v1/logs?second")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The slow one answered 200 after its delay, the other refused at once.
  EXPECT_NE(result.out.find(":status: 200"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(":status: 429"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("collector at capacity; retry"), std::string::npos);
  EXPECT_NE(result.out.find("slow"), std::string::npos);
  EXPECT_LT(result.out.find(":status: 429"), result.out.find(":status: 200"));
  EXPECT_EQ(server.permits(), 1u);
}

// Raw HTTP/2 frames, for what curl cannot show.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out += payload;
  return out;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame types in the order received.
std::vector<uint8_t> frame_types(std::string_view bytes) {
  std::vector<uint8_t> types;
  while (bytes.size() >= 9) {
    const size_t length = (static_cast<uint8_t>(bytes[0]) << 16) |
                          (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
    types.push_back(static_cast<uint8_t>(bytes[3]));
    bytes.remove_prefix(std::min(bytes.size(), 9 + length));
  }
  return types;
}

// HPACK literal header fields without indexing (no Huffman), enough for requests.
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\0');
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return block;
}

std::string request_headers(uint32_t stream, std::string_view method, std::string_view path,
                            bool end_stream,
                            std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(method)},
                                                             {":scheme", "http"},
                                                             {":authority", "t"},
                                                             {":path", std::string(path)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return frame(1, end_stream ? 0x5 : 0x4, stream, header_block(fields));
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kGoaway = 7;

struct H2Response {
  std::map<std::string, std::string> headers;
  std::string body;
  bool reset = false;  // RST_STREAM instead of a complete answer
};

// A raw HTTP/2 client: frames written by hand, answers read with nghttp2's HPACK decoder.
class H2Client {
 public:
  explicit H2Client(uint16_t port) : client_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    client_.send(kPreface + frame(4, 0, 0, ""));
  }
  ~H2Client() { nghttp2_hd_inflate_del(inflater_); }

  void send(std::string_view bytes) { client_.send(bytes); }
  void close() { client_.close(); }

  // Frames until `stream` ends; other streams' frames are dropped.
  std::optional<H2Response> response(uint32_t stream) {
    H2Response response;
    for (;;) {
      while (received_.size() < 9 || received_.size() < 9 + length()) {
        const std::string more = client_.take();
        if (more.empty())
          return std::nullopt;
        received_ += more;
      }
      const size_t size = length();
      const uint8_t type = static_cast<uint8_t>(received_[3]);
      const uint8_t flags = static_cast<uint8_t>(received_[4]);
      const uint32_t id =
          (static_cast<uint8_t>(received_[5]) << 24 | static_cast<uint8_t>(received_[6]) << 16 |
           static_cast<uint8_t>(received_[7]) << 8 | static_cast<uint8_t>(received_[8])) &
          0x7fffffff;
      const std::string payload = received_.substr(9, size);
      received_.erase(0, 9 + size);
      if (type == kHeaders)
        inflate(payload, id == stream ? &response.headers : nullptr);
      if (id != stream)
        continue;
      if (type == kData)
        response.body += payload;
      if (type == kRstStream) {
        response.reset = true;
        return response;
      }
      if ((type == kData || type == kHeaders) && (flags & 0x1) != 0)
        return response;
    }
  }

 private:
  size_t length() const {
    return static_cast<uint8_t>(received_[0]) << 16 | static_cast<uint8_t>(received_[1]) << 8 |
           static_cast<uint8_t>(received_[2]);
  }

  void inflate(std::string_view block, std::map<std::string, std::string>* headers) {
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv field;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      if (used < 0)
        return;
      in += used;
      left -= static_cast<size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && headers != nullptr)
        (*headers)[std::string(reinterpret_cast<char*>(field.name), field.namelen)] =
            std::string(reinterpret_cast<char*>(field.value), field.valuelen);
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && left == 0)
        return;
    }
  }

  Client client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string received_;
};

const std::vector<std::pair<std::string, std::string>> kProtoField = {
    {"content-type", "application/x-protobuf"}};

TEST(Http2, DataIsCountedAgainstTheLimitWithoutContentLength) {
  TestServer server;
  H2Client client(server.port);
  client.send(request_headers(1, "POST", "/v1/traces", false, kProtoField) +
              frame(kData, 0, 1, std::string(600, 'a')) +
              frame(kData, 1, 1, std::string(400, 'b')));
  std::optional<H2Response> at_limit = client.response(1);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->headers[":status"], "200");
  EXPECT_EQ(at_limit->body, "traces:1000");

  client.send(request_headers(3, "POST", "/v1/traces", false, kProtoField) +
              frame(kData, 0, 3, std::string(600, 'a')) +
              frame(kData, 1, 3, std::string(401, 'b')));
  std::optional<H2Response> over = client.response(3);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->headers[":status"], "413");
  EXPECT_EQ(over->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(over->body, kTooLarge);
  EXPECT_EQ(server.permits(), 4u);
}

TEST(Http2, ResetStreamMidBodyReturnsThePermitAndTheConnectionGoesOn) {
  TestServer server({.max_inflight = 1});
  H2Client client(server.port);
  client.send(request_headers(1, "POST", "/v1/traces", false, kProtoField) +
              frame(kData, 0, 1, "part"));
  ASSERT_TRUE(eventually([&] { return server.permits() == 0; }));
  client.send(frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));  // CANCEL
  EXPECT_TRUE(eventually([&] { return server.permits() == 1; }));

  client.send(request_headers(3, "GET", "/health", true));
  std::optional<H2Response> health = client.response(3);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->headers[":status"], "200");
  EXPECT_EQ(health->body, "ok");
}

TEST(Http2, DisconnectDuringHandlerCancelsIt) {
  TestServer server({.max_inflight = 1});
  server.gated = true;
  {
    H2Client client(server.port);
    client.send(request_headers(1, "POST", "/v1/metrics", true, kProtoField));
    ASSERT_TRUE(eventually([&] { return server.started == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return server.live_handlers == 0 && server.permits() == 1; }));
}

TEST(Http2, DeadlineAnswers504) {
  TestServer server({.max_inflight = 1, .request_deadline = 300ms});
  server.gated = true;
  H2Client client(server.port);
  // The body never ends: the deadline covers waiting for it, too.
  client.send(request_headers(1, "POST", "/v1/logs", false, kProtoField) +
              request_headers(3, "POST", "/v1/metrics", true, kProtoField));
  for (const uint32_t stream : {3u, 1u}) {  // in the order they are answered
    std::optional<H2Response> answer = client.response(stream);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->headers[":status"], stream == 1 ? "504" : "429");
  }
  EXPECT_EQ(server.permits(), 1u);
}

TEST(Http2, OversizedHeaderListResetsTheStream) {
  TestServer server;
  H2Client client(server.port);
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 700; ++i)
    many.emplace_back("x-filler-" + std::to_string(i), std::string(100, 'v'));
  std::string block = header_block(
      {{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/health"}});
  block += header_block(many);
  // One HEADERS frame can carry at most 16384 bytes: the rest goes in CONTINUATION frames.
  std::string frames;
  for (size_t offset = 0; offset < block.size(); offset += 16384) {
    const bool first = offset == 0;
    const bool last = offset + 16384 >= block.size();
    frames += frame(first ? kHeaders : 9, (last ? 0x4 : 0) | (first ? 0x1 : 0), 1,
                    block.substr(offset, 16384));
  }
  client.send(frames);
  std::optional<H2Response> answer = client.response(1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->reset || answer->headers[":status"] == "431");
  EXPECT_EQ(ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n").body, "ok");
}

TEST(Http2, GarbageAfterThePrefaceEndsTheConnection) {
  TestServer server;
  Client client(server.port);
  client.send(kPreface + std::string(64, '\xff'));
  const std::vector<uint8_t> types = frame_types(client.read_to_end());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), kGoaway);
  EXPECT_EQ(ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n").body, "ok");
}

TEST(Http2, IdleConnectionGetsGoawayAndIsClosed) {
  TestServer server({.idle_timeout = 200ms});
  Client client(server.port);
  client.send(kPreface + frame(4, 0, 0, ""));
  const std::vector<uint8_t> types = frame_types(client.read_to_end());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), kGoaway);
}

// ----- orderly shutdown ----------------------------------------------------------------------

TEST(Shutdown, RequestInProgressCompletesIdleConnectionsCloseNewOnesAreRefused) {
  auto server = std::make_unique<TestServer>();
  server->gated = true;
  Client busy(server->port);
  busy.send(post("/v1/metrics", "x"));
  H2Client busy_http2(server->port);
  busy_http2.send(request_headers(1, "POST", "/v1/metrics", true, kProtoField));
  ASSERT_TRUE(eventually([&] { return server->started == 2; }));

  Client idle(server->port);
  idle.send("GET /health HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_TRUE(idle.read_reply().keep_alive);
  Client idle_http2(server->port);
  idle_http2.send(kPreface + frame(4, 0, 0, ""));
  ASSERT_TRUE(idle_http2.wait_for_bytes());  // the server's SETTINGS: HTTP/2 is under way

  server->trigger_shutdown();
  EXPECT_TRUE(idle.wait_closed());
  const std::vector<uint8_t> types = frame_types(idle_http2.read_to_end());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), 7);  // GOAWAY, then the connection closed
  EXPECT_TRUE(eventually([&] { return !Client(server->port).connected(); }));
  EXPECT_EQ(server->served.wait_for(100ms), std::future_status::timeout);

  server->release(2);
  const Reply reply = busy.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "released");
  EXPECT_FALSE(reply.keep_alive);
  const std::optional<H2Response> reply_http2 = busy_http2.response(1);
  ASSERT_TRUE(reply_http2.has_value());
  EXPECT_EQ(reply_http2->body, "released");
  EXPECT_EQ(server->served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server->served.get());
  server.reset();
}

TEST(Listener, BindFailsOnAPortInUse) {
  asio::io_context io;
  Result<tcp::acceptor> first =
      bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.has_value());
  const Result<tcp::acceptor> second = bind_listener(io.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "cannot bind listener");
}

}  // namespace
}  // namespace tarn::http
