// The front end served in-process on 127.0.0.1, port 0, with fake export handlers; HTTP/1.1
// clients in the test, HTTP/2 through curl (prior knowledge) and raw frames.
#include "http_test_server.hpp"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn::http {
namespace {

using namespace test;

// ----- routes --------------------------------------------------------------------------------

struct RouteCase {
  // Becomes the last part of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique in its table.
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
  std::string allow;  // expected allow header, "" when there should be none
};

// Holds no state: the fixture exists to carry the parameter, and each run of the test below starts
// its own server, so no row can affect another.
class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, AnswerAsExpected) {
  TestServer server;
  const RouteCase& c = GetParam();
  const Reply reply = ask(server.port, c.request);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(std::string(reply.headers["allow"]), c.allow);
  // The content type is tied to the body in both directions: a refusal with an empty body, such as
  // a 404 or 405, must not carry the header at all. The fake handlers' answers go through the same
  // check, so they have to be text/plain, too.
  if (!c.body.empty())
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
  else
    EXPECT_EQ(reply.headers.count("content-type"), 0u);
}

// The 405 rows use known paths with a wrong method and must name the allowed ones; a trailing
// slash or a misspelt path is 404 instead. The query plays no part in the match, and the absolute
// form is routed by the path inside the URL, so one without a path ends as 404 just like "/". In
// put_logs, replace(0, 4, "PUT") overwrites the four letters of "POST" at the start of the
// request.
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
  // A HEAD answer announces the length of the GET body but does not send it. The reader has to be
  // told, or it would wait for the 2 bytes that content-length promises.
  const Reply head = client.read_reply(/*head_request=*/true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], "2");
  EXPECT_EQ(head.headers["content-type"], "text/plain; charset=utf-8");
  // Nothing but the next answer follows on the same connection.
  client.send("GET /health HTTP/1.1\r\nhost: t\r\n\r\n");
  // Had the server sent "ok" after the HEAD answer, those two bytes would come first here and
  // spoil the parsing of this reply.
  EXPECT_EQ(client.read_reply().body, "ok");
}

TEST(Routes, KeepAliveServesSeveralRequests) {
  TestServer server;
  Client client(server.port);
  for (int i = 0; i < 3; ++i) {
    // The body differs in each round, so an answer left over from an earlier request would not
    // match.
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

struct BodyCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
};

// Like Routes, a fixture without state; the table below supplies requests that reach an export
// route and differ in their body and content headers.
class BodyGuards : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyGuards, AnswerAsExpected) {
  TestServer server;
  const Reply reply = ask(server.port, GetParam().request);
  EXPECT_EQ(reply.status, GetParam().status);
  EXPECT_EQ(reply.body, GetParam().body);
  // A default test server has 4 permits. Whether the body was accepted or refused, the one taken
  // for it must come back; the count is polled because this may happen shortly after the client
  // has its answer.
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
}

// One body exactly at the limit and one a single byte above it, to pin the comparison: 1000 bytes
// pass, 1001 are refused. For a body this long the fake handler answers with its size, not its
// text, hence "traces:1000" in the table.
const std::string kAtLimit(kLimit, 'a');
const std::string kOverLimit(kLimit + 1, 'a');
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

// The order of the checks shows in over_limit_before_content_type: both the size and the type are
// wrong, and the size wins with 413. Chunked requests declare no total, so their limit must be
// applied while reading: 600 + 400 = 1000 bytes pass, 600 + 401 = 1001 do not. The gzip row keeps
// the right content type so that the encoding alone causes the 415. In bad_chunk, "zz" stands
// where a hexadecimal chunk size belongs.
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
  // The header still declares 100 bytes, but only 60 of them are sent.
  request.resize(request.size() - 40);
  client.send(request);
  // Closes just the sending side: the server sees the end of the stream instead of waiting for the
  // other 40 bytes, and the client can still read the answer.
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
  // The interim answer has to be read before the body goes out; this is what proves that the
  // server did not wait for the body first.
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
  // Declares a billion bytes against a limit of 1000 and sends none, so the refusal can rest only
  // on the declared length. The first answer must be the final 413, not an interim 100 that would
  // invite the body.
  client.send("POST /v1/traces HTTP/1.1\r\nhost: t\r\n" + kProto +
              "expect: 100-continue\r\ncontent-length: 1000000000\r\n\r\n");
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 413u);
  // The connection cannot be reused, because the declared body was never read and whatever
  // followed would be ambiguous between body and next request.
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_TRUE(client.wait_closed());
}

// ----- in-flight limit and deadline ----------------------------------------------------------

TEST(InflightLimit, SecondExportIsRefusedAtOnceWhileHealthAnswers) {
  TestServer server({.max_inflight = 1});
  // With the gate set, the metrics handler does not answer until release() is called, which keeps
  // its permit taken for as long as the test needs.
  server.gated = true;
  Client first(server.port);
  first.send(post("/v1/metrics", "x"));
  // Without this wait the second request could reach the server first and take the only permit
  // itself.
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
  // Capacity is checked before the route and the method: an unknown path and a GET on an export
  // route, otherwise 404 and 405, get 429 as well while no permit is free.
  EXPECT_EQ(ask(server.port, post("/nowhere", "")).status, 429u);
  EXPECT_EQ(ask(server.port, "GET /v1/logs HTTP/1.1\r\nhost: t\r\n\r\n").status, 429u);

  // Health needs no permit, so it still answers with the count at 0.
  const Reply health = ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");

  server.release();
  EXPECT_EQ(first.read_reply().body, "released");
  EXPECT_TRUE(eventually([&] { return server.permits() == 1; }));
  // The gate is still set, but it does not hold the traces handler, so this checks just that the
  // returned permit can be used again.
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).status, 200u);
}

TEST(Deadline, HandlerIsCancelledAnd504Answered) {
  // The gate is never released here, so the deadline alone can end the request.
  TestServer server({.max_inflight = 1, .request_deadline = 300ms});
  server.gated = true;
  const Reply reply = ask(server.port, post("/v1/metrics", "x"));
  EXPECT_EQ(reply.status, 504u);
  EXPECT_EQ(reply.body, "persistence deadline exceeded; retry identical request");
  EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
  // These two counts are read without polling: the handler must be gone and its permit back by the
  // time the client sees the 504. Otherwise a client that retries at once could be refused with
  // 429, as the next request would show.
  EXPECT_EQ(server.live_handlers, 0);
  EXPECT_EQ(server.permits(), 1u);
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).body, "traces:y");
}

TEST(Deadline, CoversABodyThatNeverEnds) {
  TestServer server({.max_inflight = 1, .request_deadline = 300ms});
  Client client(server.port);
  // One chunk arrives but the body is left unfinished, so no handler has started when the deadline
  // expires; the time spent reading counts, too.
  client.send(chunked_post("/v1/logs", {"abc"}, /*finish=*/false));
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 504u);
  // The rest of the body could still arrive, so the connection must not be kept for another
  // request.
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(server.permits(), 1u);
}

// ----- clients that misbehave ----------------------------------------------------------------

TEST(Misbehaving, DisconnectMidBodyReturnsThePermit) {
  TestServer server({.max_inflight = 1});
  {
    Client client(server.port);
    std::string request = post("/v1/traces", std::string(500, 'x'));
    // Declares 500 bytes and sends 400, which leaves the server in the middle of reading the body.
    request.resize(request.size() - 100);
    client.send(request);
    // The permit is taken before the body is complete. The wait also makes sure that the
    // disconnect at the end of this block hits a request that really holds it.
    ASSERT_TRUE(eventually([&] { return server.permits() == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return server.permits() == 1; }));
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).body, "traces:y");
}

TEST(Misbehaving, DisconnectDuringHandlerCancelsIt) {
  TestServer server({.max_inflight = 1});
  server.gated = true;
  {
    // The block limits the client's lifetime: leaving it drops the connection while the handler is
    // still held by the gate.
    Client client(server.port);
    client.send(post("/v1/metrics", "x"));
    ASSERT_TRUE(eventually([&] { return server.started == 1; }));
  }
  // Nothing releases the gate, so the handler can end only by being cancelled. Both counts are
  // tested in one condition, since neither alone shows that the cleanup is complete.
  EXPECT_TRUE(eventually([&] { return server.live_handlers == 0 && server.permits() == 1; }));
}

struct GarbageCase {
  const char* name;
  std::string bytes;
  unsigned status;  // 0: the connection closes without an answer
};

// Fixture without state for input that the server cannot take as a request; unlike the refusals
// above, each of these must cost the client its connection.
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
  // A fresh connection shows that the damage stayed with the one that sent the garbage. The
  // permits are all there as well, so none was lost on the way.
  EXPECT_EQ(ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n").body, "ok");
  EXPECT_EQ(server.permits(), 4u);
}

// The binary row passes its length, 5 + 4 = 9 bytes, because the text starts with a zero byte and
// would otherwise end up empty. The huge header has 70 * 1024 = 71680 bytes of value and gets 431
// rather than 400. The last row matches the HTTP/2 preface for 18 bytes and then has "XX" in place
// of "SM"; it is closed without an answer.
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
  // The timeout covers the whole header, not just the first byte: the silent client sends nothing,
  // the slow one a request line without the blank line that would end the header, and both are
  // disconnected.
  TestServer server({.header_timeout = 200ms});
  Client silent(server.port);
  EXPECT_TRUE(silent.wait_closed());
  Client slow(server.port);
  slow.send("GET /health HTTP/1.1\r\n");
  EXPECT_TRUE(slow.wait_closed());
}

// ----- HTTP/2 --------------------------------------------------------------------------------

struct CurlResult {
  // Not 0, so a result that was never filled in does not look like success.
  int exit_status = -1;
  std::string out;
};

// Runs curl with HTTP/2 from the first byte, without an upgrade from HTTP/1.1. The time limit
// turns a server that hangs into a failed test. A non-zero exit is recorded as a failure, but the
// result is still returned, so the caller's own checks run as well.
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

// curl prints this after the body, on a line of its own: an "ok" body with status 200 over HTTP/2
// gives "ok\n200 2". The version at the end catches an answer that came over HTTP/1.1.
const std::string kWriteOut = "\n%{http_code} %{http_version}";

TEST(Http2, RoutesAndGuards) {
  TestServer server;
  tarn::testing::TempDir dir;
  // The bodies go through files because curl's "@" takes a path; --data-binary sends the content
  // unchanged, so the byte count stays exactly at or one above the limit.
  const std::string at_limit = dir.write("at", kAtLimit);
  const std::string over_limit = dir.write("over", kOverLimit);
  const std::string proto = "content-type: application/x-protobuf";

  struct Case {
    std::vector<std::string> args;
    // Body, newline, status and version as kWriteOut formats them; an empty body therefore starts
    // with the newline. The -I row has just the last line.
    std::string out;
  };
  // The same rules as in the HTTP/1.1 tables, seen through the other protocol: size before content
  // type, exact paths, query ignored. The URL comes last in each row, which the failure messages
  // below rely on.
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
    // With -I curl prints the response headers to the same output. Cutting after the last newline,
    // the one that kWriteOut starts with, leaves just "200 2".
    const std::string out =
        c.args.front() == "-I" ? result.out.substr(result.out.rfind('\n') + 1) : result.out;
    EXPECT_EQ(out, c.out) << c.args.back();
  }
  EXPECT_EQ(server.permits(), 4u);
}

TEST(Http2, AllowHeaderAndHeadLength) {
  TestServer server;
  // The headers go to the output and the body is thrown away, so the searches below see nothing
  // but headers.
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
  // The expected answer is "traces:16777216". A body this large is far beyond HTTP/2's default
  // window of 65535 bytes, so the upload completes only if the server keeps granting the client
  // more.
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
  // Long enough that the second stream arrives while the first still holds the single permit.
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
  // nghttp -v prints frames as they come, so the position in the output gives the order: the
  // refusal must not wait behind the slow stream that was accepted.
  EXPECT_LT(result.out.find(":status: 429"), result.out.find(":status: 200"));
  EXPECT_EQ(server.permits(), 1u);
}

TEST(Http2, DataIsCountedAgainstTheLimitWithoutContentLength) {
  TestServer server;
  H2Client client(server.port);
  // The fourth argument, false, leaves the stream open for a body. Flag 1 on the second DATA frame
  // is END_STREAM. With no content-length sent, the server has to add up the frames: 600 + 400 =
  // 1000, just within the limit.
  client.send(request_headers(1, "POST", "/v1/traces", false, kProtoField) +
              frame(kData, 0, 1, std::string(600, 'a')) +
              frame(kData, 1, 1, std::string(400, 'b')));
  std::optional<H2Response> at_limit = client.response(1);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->headers[":status"], "200");
  EXPECT_EQ(at_limit->body, "traces:1000");

  // Stream 3, because client streams have odd and rising numbers. The total is 1001 this time and
  // goes over the limit in the second frame.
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
  // The payload is the error code as four bytes, highest first. The length is given because the
  // text starts with zero bytes.
  client.send(frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));  // CANCEL
  EXPECT_TRUE(eventually([&] { return server.permits() == 1; }));

  // Another stream on the same connection: a reset ends its own stream and nothing else.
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
    // true ends the stream with its headers, so the body is empty and complete and the handler can
    // start at once.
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
  // Stream 1 takes the only permit and keeps it while its body is awaited, so stream 3 is refused
  // immediately with 429. Stream 1 gets its 504 about 300 ms later.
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
  // The values alone come to 700 * 100 = 70000 bytes.
  for (int i = 0; i < 700; ++i)
    many.emplace_back("x-filler-" + std::to_string(i), std::string(100, 'v'));
  // HTTP/2 wants the pseudo-header fields before the regular ones, so they are encoded first and
  // the fillers appended.
  std::string block = header_block(
      {{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/health"}});
  block += header_block(many);
  // One HEADERS frame can carry at most 16384 bytes: the rest goes in CONTINUATION frames.
  std::string frames;
  // A block of 40000 bytes would become frames of 16384, 16384 and 7232. Type 9 is CONTINUATION.
  // END_STREAM (0x1) belongs on the HEADERS frame and END_HEADERS (0x4) on the last frame, which
  // can be the same one if the block is short.
  for (size_t offset = 0; offset < block.size(); offset += 16384) {
    const bool first = offset == 0;
    const bool last = offset + 16384 >= block.size();
    frames += frame(first ? kHeaders : 9, (last ? 0x4 : 0) | (first ? 0x1 : 0), 1,
                    block.substr(offset, 16384));
  }
  client.send(frames);
  std::optional<H2Response> answer = client.response(1);
  ASSERT_TRUE(answer.has_value());
  // Either way of refusing will do, a reset stream or a 431; what must not happen is a normal
  // answer to the request.
  EXPECT_TRUE(answer->reset || answer->headers[":status"] == "431");
  EXPECT_EQ(ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n").body, "ok");
}

TEST(Http2, GarbageAfterThePrefaceEndsTheConnection) {
  TestServer server;
  Client client(server.port);
  // Read as a frame header, the first three bytes give a length of 0xffffff = 16777215, well above
  // the 16384 that HTTP/2 allows by default.
  client.send(kPreface + std::string(64, '\xff'));
  const std::vector<uint8_t> types = frame_types(client.read_to_end());
  // Stops here on an empty list, since back() on it would be undefined.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), kGoaway);
  EXPECT_EQ(ask(server.port, "GET /health HTTP/1.1\r\nhost: t\r\n\r\n").body, "ok");
}

TEST(Http2, IdleConnectionGetsGoawayAndIsClosed) {
  TestServer server({.idle_timeout = 200ms});
  Client client(server.port);
  // Type 4 is SETTINGS, which a client must send right after the preface. The connection is then
  // valid but has no streams, so the idle timeout applies to it.
  client.send(kPreface + frame(4, 0, 0, ""));
  const std::vector<uint8_t> types = frame_types(client.read_to_end());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), kGoaway);
}

// ----- orderly shutdown ----------------------------------------------------------------------

TEST(Shutdown, RequestInProgressCompletesIdleConnectionsCloseNewOnesAreRefused) {
  // Held by pointer so that the test can destroy the server itself at the end, while the clients
  // still exist.
  auto server = std::make_unique<TestServer>();
  server->gated = true;
  Client busy(server->port);
  busy.send(post("/v1/metrics", "x"));
  H2Client busy_http2(server->port);
  busy_http2.send(request_headers(1, "POST", "/v1/metrics", true, kProtoField));
  // Both requests must be in their handlers before the shutdown starts, or they might be treated
  // as idle or new connections.
  ASSERT_TRUE(eventually([&] { return server->started == 2; }));

  Client idle(server->port);
  // One finished request makes this a kept-alive connection between two requests, not one that has
  // never been used.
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
  // serve() must not return yet, as two requests are still held by the gate; the wait is expected
  // to time out.
  EXPECT_EQ(server->served.wait_for(100ms), std::future_status::timeout);

  server->release(2);
  const Reply reply = busy.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "released");
  // The answer is complete but announces the close, so the client does not send another request on
  // a connection that is ending.
  EXPECT_FALSE(reply.keep_alive);
  const std::optional<H2Response> reply_http2 = busy_http2.response(1);
  ASSERT_TRUE(reply_http2.has_value());
  EXPECT_EQ(reply_http2->body, "released");
  EXPECT_EQ(server->served.wait_for(5s), std::future_status::ready);
  // The shutdown must also count as success, not just come to an end.
  EXPECT_TRUE(server->served.get());
  server.reset();
}

TEST(Listener, BindFailsOnAPortInUse) {
  asio::io_context io;
  Result<tcp::acceptor> first =
      bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.has_value());
  // The first listener asked for port 0 and got one from the system; local_endpoint() gives the
  // real number. The first acceptor has to stay alive here, or the port would be free again.
  const Result<tcp::acceptor> second = bind_listener(io.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "cannot bind listener");
}

}  // namespace
}  // namespace tarn::http
