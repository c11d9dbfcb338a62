// The front end against hostile input, as any local process could send it: requests built to end
// the process, to grow its memory without bound, to smuggle a second request past it, to hold
// its permits or to burn its CPU. Each is refused (or its connection dropped) on its own, and the
// server goes on serving everyone else.
#include <algorithm>

#include "http_test_server.hpp"

namespace tarn::http {
namespace {

using namespace test;

const std::string kHealth = "GET /health HTTP/1.1\r\nhost: t\r\n\r\n";

// A chunked export with the body "abc" and `trailer` (whole trailer lines) after its last chunk.
std::string with_trailer(std::string_view trailer) {
  return "POST /v1/logs HTTP/1.1\r\nhost: t\r\n" + kProto +
         "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + std::string(trailer) + "\r\n";
}

// An export whose header carries `framing` (Transfer-Encoding, Content-Length lines) and whose
// body is `body`, which is itself a complete request: read as "no body", it would be answered as
// a second request.
std::string framed(std::string_view framing, std::string_view body = kHealth,
                   std::string_view version = "HTTP/1.1") {
  return "POST /v1/logs " + std::string(version) + "\r\nhost: t\r\n" + kProto +
         std::string(framing) + "\r\n" + std::string(body);
}

std::string chunked_body(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n0\r\n\r\n";
}

// The error code of the first GOAWAY frame in `bytes`.
std::optional<uint32_t> goaway_error(std::string_view bytes) {
  while (bytes.size() >= 9) {
    const size_t length = (static_cast<uint8_t>(bytes[0]) << 16) |
                          (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
    if (static_cast<uint8_t>(bytes[3]) == kGoaway && bytes.size() >= 9 + length && length >= 8) {
      uint32_t code = 0;
      for (size_t i = 13; i < 17; ++i)
        code = code << 8 | static_cast<uint8_t>(bytes[i]);
      return code;
    }
    bytes.remove_prefix(std::min(bytes.size(), 9 + length));
  }
  return std::nullopt;
}

constexpr uint32_t kEnhanceYourCalm = 0xb;

struct FramingCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;  // expected answer text ("" for an empty body)
  uint32_t max_header_bytes = 64 * 1024;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// A refused request gets its answer, then the connection closes with nothing after the answer:
// neither a second answer for bytes that were a body, nor a crash.
TEST_P(Framing, IsRefusedAndOnlyThatConnectionCloses) {
  const FramingCase& c = GetParam();
  TestServer server({.max_header_bytes = c.max_header_bytes});
  Client client(server.port);
  client.send(c.request);
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_EQ(ask(server.port, kHealth).body, "ok");
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
}

const std::string kBigValue(65534, 'v');
const std::string kChunkHeaderTooLong = "Failed to buffer the request body: chunk header too long";

std::string many_trailer_fields(int count, size_t value_size) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "x-t" + std::to_string(i) + ": " + std::string(value_size, 't') + "\r\n";
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        // Trailer fields: counted against the header limit, never past what Beast can hold.
        FramingCase{"trailer_value_65534", with_trailer("x-t: " + kBigValue + "\r\n"), 431, ""},
        FramingCase{"trailer_name_65534", with_trailer(kBigValue + ": v\r\n"), 431, ""},
        FramingCase{"trailers_past_the_header_limit", with_trailer(many_trailer_fields(40, 2000)),
                    431, ""},
        FramingCase{"trailer_that_never_ends",
                    with_trailer("x-t: " + std::string(300 * 1024, 'v')).substr(0, 250 * 1024), 431,
                    ""},
        // With a header limit beyond what Beast can hold, its exception ends the request alone.
        FramingCase{"trailer_value_beyond_beast",
                    with_trailer("x-t: " + std::string(70000, 'v') + "\r\n"), 431, "", 1024 * 1024},
        FramingCase{"header_value_beyond_beast",
                    "GET /health HTTP/1.1\r\nx-h: " + std::string(70000, 'h') + "\r\n\r\n", 431, "",
                    1024 * 1024},
        // Chunk extensions: at most 4 KiB per chunk header.
        FramingCase{"chunk_extension_past_the_limit",
                    framed("transfer-encoding: chunked\r\n",
                           "3;x=" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n"),
                    400, kChunkHeaderTooLong},
        FramingCase{"chunk_extension_that_never_ends",
                    framed("transfer-encoding: chunked\r\n", "3;x=" + std::string(200 * 1024, 'e')),
                    400, kChunkHeaderTooLong},
        FramingCase{"last_chunk_extension_past_the_limit",
                    framed("transfer-encoding: chunked\r\n",
                           "3\r\nabc\r\n0;x=" + std::string(5000, 'e') + "\r\n\r\n"),
                    400, kChunkHeaderTooLong},
        // Transfer codings: only "chunked", and only last; never together with Content-Length.
        FramingCase{"identity", framed("transfer-encoding: identity\r\n"), 400, ""},
        FramingCase{"xchunked", framed("transfer-encoding: xchunked\r\n"), 400, ""},
        FramingCase{"chunked_then_identity", framed("transfer-encoding: chunked, identity\r\n"),
                    400, ""},
        FramingCase{"chunked_with_a_parameter", framed("transfer-encoding: chunked;q=1\r\n"), 400,
                    ""},
        FramingCase{"chunked_twice", framed("transfer-encoding: chunked, chunked\r\n"), 400, ""},
        FramingCase{"chunked_in_two_fields",
                    framed("transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n"), 400,
                    ""},
        FramingCase{"empty_coding", framed("transfer-encoding: \r\n"), 400, ""},
        FramingCase{"unknown_coding_before_chunked",
                    framed("transfer-encoding: gzip, chunked\r\n", chunked_body("abc")), 501, ""},
        FramingCase{"identity_and_length",
                    framed("transfer-encoding: identity\r\ncontent-length: 3\r\n", "abc" + kHealth),
                    400, ""},
        FramingCase{"length_and_chunked",
                    framed("content-length: 3\r\ntransfer-encoding: chunked\r\n",
                           chunked_body("abc") + kHealth),
                    400, ""},
        FramingCase{"chunked_and_length",
                    framed("transfer-encoding: chunked\r\ncontent-length: 3\r\n",
                           chunked_body("abc") + kHealth),
                    400, ""},
        FramingCase{
            "chunked_in_http_1_0",
            framed("transfer-encoding: chunked\r\n", chunked_body("abc") + kHealth, "HTTP/1.0"),
            400, ""}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// What the limits above must still let through.
TEST(Framing, OrdinaryChunkedFormsAreServed) {
  TestServer server;
  Client client(server.port);
  const std::string requests[] = {
      framed("transfer-encoding: Chunked\r\n", chunked_body("abc")),
      framed("transfer-encoding: chunked\r\n", "3;name=value\r\nabc\r\n0;last\r\n\r\n"),
      framed("transfer-encoding: chunked\r\n",
             "3;x=" + std::string(4000, 'e') + "\r\nabc\r\n0\r\n\r\n"),
      with_trailer("x-checksum: 1234\r\nx-more: 5678\r\n"),
      with_trailer(many_trailer_fields(20, 2000)),
  };
  for (const std::string& request : requests) {
    client.send(request);
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200u) << request.substr(0, 120);
    EXPECT_EQ(reply.body, "logs:abc");
    EXPECT_TRUE(reply.keep_alive);
  }
}

// ----- bodies that stop arriving -------------------------------------------------------------

// A raw socket for a client that must write and read without waiting on either.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.non_blocking(true);
  }
  // Sends what it can; false once the server has closed the connection.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    socket_.write_some(asio::buffer(bytes), ec);
    return !ec || ec == asio::error::would_block;
  }
  // Takes what has arrived; false once the server has closed the connection.
  bool receive() {
    for (;;) {
      char chunk[4096];
      boost::system::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block)
        return true;
      if (ec)
        return false;
      received.append(chunk, n);
    }
  }
  std::string received;

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

constexpr uint32_t kCancel = 0x8;

// An export that declared ten body bytes and sent one.
std::string stalled_post(std::string_view path) {
  const std::string request = post(path, std::string(10, 'x'));
  return request.substr(0, request.size() - 9);
}

// Four stalled bodies hold every permit until the body timeout ends them: 408 and a closed
// connection over HTTP/1.1, RST_STREAM (CANCEL) over HTTP/2. Then exports are served again.
TEST(SlowBody, StalledBodiesEndAfterTheBodyTimeoutAndReturnTheirPermits) {
  TestServer server({.body_timeout = 300ms});
  Client first(server.port), second(server.port);
  first.send(stalled_post("/v1/traces"));
  second.send(stalled_post("/v1/logs"));
  H2Client http2(server.port);
  http2.send(request_headers(1, "POST", "/v1/traces", false, kProtoField) +
             request_headers(3, "POST", "/v1/logs", false, kProtoField) + frame(kData, 0, 3, "x"));
  ASSERT_TRUE(eventually([&] { return server.permits() == 0; }));
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).status, 429u);

  for (Client* client : {&first, &second}) {
    const Reply reply = client->read_reply();
    EXPECT_EQ(reply.status, 408u);
    EXPECT_EQ(reply.body, kBodyTimeoutText);
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_FALSE(reply.keep_alive);
    EXPECT_TRUE(client->wait_closed());
  }
  for (const uint32_t stream : {1u, 3u}) {
    const std::optional<H2Response> answer = http2.response(stream);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->reset);
    EXPECT_EQ(answer->reset_code, kCancel);
  }
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
  EXPECT_EQ(ask(server.port, post("/v1/traces", "y")).body, "traces:y");
  // The HTTP/2 connection itself goes on.
  http2.send(request_headers(5, "GET", "/health", true));
  const std::optional<H2Response> health = http2.response(5);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->body, "ok");
}

// Calls `trickle` every 100 ms and asks for an export in between, until one is answered 200 or
// ten seconds have passed; whether one was.
bool export_served_while_trickling(const TestServer& server, const std::function<void()>& trickle) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    trickle();
    if (ask(server.port, post("/v1/logs", "y")).status == 200)
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The RST_STREAM frames in `bytes`: the error code of each stream reset.
std::map<uint32_t, uint32_t> stream_resets(std::string_view bytes) {
  std::map<uint32_t, uint32_t> resets;
  while (bytes.size() >= 9) {
    const size_t length = (static_cast<uint8_t>(bytes[0]) << 16) |
                          (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length)
      break;
    if (static_cast<uint8_t>(bytes[3]) == kRstStream && length == 4) {
      uint32_t stream = 0;
      uint32_t code = 0;
      for (size_t i = 5; i < 9; ++i)
        stream = stream << 8 | static_cast<uint8_t>(bytes[i]);
      for (size_t i = 9; i < 13; ++i)
        code = code << 8 | static_cast<uint8_t>(bytes[i]);
      resets[stream & 0x7fffffff] = code;
    }
    bytes.remove_prefix(9 + length);
  }
  return resets;
}

// Four clients that each declared a full-size body and send a byte of it every 100 ms hold every
// permit; no stretch without a body byte is ever long enough for the body timeout. The body's
// own limit, counted from the end of its header, ends each: 408 and a closed connection, and
// another export is served.
TEST(SlowBody, TricklingBodiesEndAtTheBodyLimitOverHttp1) {
  TestServer server({.body_total_timeout = 500ms});
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::string request = post("/v1/traces", std::string(kLimit, 'x'));
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port));
    ASSERT_TRUE(clients.back()->send(request.substr(0, request.size() - kLimit)));
  }
  ASSERT_TRUE(eventually([&] { return server.permits() == 0; }));
  EXPECT_EQ(ask(server.port, post("/v1/logs", "y")).status, 429u);

  EXPECT_TRUE(export_served_while_trickling(server, [&] {
    for (const auto& client : clients) {
      client->receive();
      if (client->received.empty())
        client->send("x");
    }
  }));
  for (const auto& client : clients) {
    EXPECT_TRUE(eventually([&] { return !client->receive(); }));  // closed by the server
    EXPECT_TRUE(client->received.starts_with("HTTP/1.1 408 ")) << client->received;
    EXPECT_NE(client->received.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client->received.ends_with(kBodyTimeoutText));
  }
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
}

// The same four bodies as streams of one HTTP/2 connection: each is reset (CANCEL) at the limit,
// and the connection stays open.
TEST(SlowBody, TricklingBodiesEndAtTheBodyLimitOverHttp2) {
  TestServer server({.body_total_timeout = 500ms});
  RawClient client(server.port);
  const std::vector<uint32_t> streams = {1, 3, 5, 7};
  std::vector<std::pair<std::string, std::string>> fields = kProtoField;
  fields.emplace_back("content-length", std::to_string(kLimit));
  std::string opening = kPreface + frame(4, 0, 0, "");
  for (const uint32_t stream : streams)
    opening += request_headers(stream, "POST", "/v1/traces", false, fields);
  ASSERT_TRUE(client.send(opening));
  ASSERT_TRUE(eventually([&] { return server.permits() == 0; }));
  EXPECT_EQ(ask(server.port, post("/v1/logs", "y")).status, 429u);

  EXPECT_TRUE(export_served_while_trickling(server, [&] {
    client.receive();
    const std::map<uint32_t, uint32_t> reset = stream_resets(client.received);
    std::string data;
    for (const uint32_t stream : streams) {
      if (!reset.contains(stream))
        data += frame(kData, 0, stream, "x");
    }
    client.send(data);
  }));
  EXPECT_TRUE(eventually([&] {
    client.receive();
    return stream_resets(client.received).size() == streams.size();
  }));
  for (const auto& [stream, code] : stream_resets(client.received))
    EXPECT_EQ(code, kCancel) << "stream " << stream;
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
  // The connection goes on: a PING is acknowledged.
  const size_t before = client.received.size();
  ASSERT_TRUE(client.send(frame(6, 0, 0, std::string(8, 'p'))));
  EXPECT_TRUE(eventually([&] {
    const std::vector<uint8_t> types =
        client.receive() ? frame_types(std::string_view(client.received).substr(before))
                         : std::vector<uint8_t>{};
    return std::find(types.begin(), types.end(), 6) != types.end();
  }));
}

// The inactivity timeout counts from the last body byte, not from the start of the body.
TEST(SlowBody, ABodyThatKeepsArrivingIsRead) {
  TestServer server({.body_timeout = 2s});
  Client client(server.port);
  const std::string request = post("/v1/traces", "abcdef");
  client.send(request.substr(0, request.size() - 6));
  for (const char byte : std::string_view("abcdef")) {
    std::this_thread::sleep_for(500ms);
    client.send(std::string(1, byte));
  }
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "traces:abcdef");
}

// Once the server drains, a body still arriving gets the short drain limit, not the request
// deadline: the shutdown completes in about that time.
TEST(SlowBody, DrainingEndsStalledBodiesAfterTheDrainLimit) {
  auto server = std::make_unique<TestServer>(
      ServerSettings{.body_timeout = 60s, .drain_body_timeout = 300ms});
  Client client(server->port);
  client.send(stalled_post("/v1/traces"));
  H2Client http2(server->port);
  http2.send(request_headers(1, "POST", "/v1/logs", false, kProtoField) + frame(kData, 0, 1, "x"));
  ASSERT_TRUE(eventually([&] { return server->permits() == 2; }));

  server->trigger_shutdown();
  const Reply reply = client.read_reply();
  EXPECT_EQ(reply.status, 408u);
  EXPECT_FALSE(reply.keep_alive);
  const std::optional<H2Response> answer = http2.response(1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->reset);
  EXPECT_EQ(server->served.wait_for(5s), std::future_status::ready);
  server.reset();
}

// ----- connections -----------------------------------------------------------------------------

TEST(Connections, OnesBeyondTheCapAreClosedAtOnce) {
  TestServer server({.max_connections = 2});
  Client first(server.port), second(server.port);
  for (Client* client : {&first, &second}) {
    client->send(kHealth);
    EXPECT_EQ(client->read_reply().body, "ok");
  }
  Client third(server.port);
  EXPECT_TRUE(third.wait_closed());
  third.send(kHealth);
  EXPECT_EQ(third.read_reply().status, 0u);

  first.close();
  EXPECT_TRUE(eventually([&] { return ask(server.port, kHealth).body == "ok"; }));
  second.send(kHealth);
  EXPECT_EQ(second.read_reply().body, "ok");
}

// PING, SETTINGS and WINDOW_UPDATE are not request progress: a connection that sends only those
// is closed after the idle timeout.
TEST(Connections, Http2PingsDoNotKeepAnIdleConnectionOpen) {
  TestServer server({.idle_timeout = 300ms});
  RawClient client(server.port);
  ASSERT_TRUE(client.send(kPreface + frame(4, 0, 0, "")));
  const std::string keepalive = frame(6, 0, 0, std::string(8, 'p')) + frame(4, 0, 0, "") +
                                frame(8, 0, 0, std::string("\0\0\x01\0", 4));
  bool open = true;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (open && std::chrono::steady_clock::now() < until) {
    // Received bytes are taken even when the send fails: a send after the server's close may
    // fail (its reset) with the GOAWAY still waiting to be read.
    const bool sent = client.send(keepalive);
    const bool received = client.receive();
    open = sent && received;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(goaway_error(client.received), 0u);  // GOAWAY (NO_ERROR), then closed
}

// ----- telling senders when to come back -------------------------------------------------------

// The answer's retry-after seconds, or -1.
int retry_after(const beast::http::fields& headers) {
  const auto found = headers.find("retry-after");
  return found == headers.end() ? -1 : std::stoi(std::string(found->value()));
}
int retry_after(const std::map<std::string, std::string>& headers) {
  const auto found = headers.find("retry-after");
  return found == headers.end() ? -1 : std::stoi(found->second);
}

TEST(RetryAfter, RefusalsThatAskForARetrySayWhenOverBothProtocols) {
  TestServer server({.max_inflight = 1});
  server.gated = true;
  Client busy(server.port);
  busy.send(post("/v1/metrics", "x"));
  ASSERT_TRUE(eventually([&] { return server.started == 1; }));

  const Reply at_capacity = ask(server.port, post("/v1/traces", "y"));
  EXPECT_EQ(at_capacity.status, 429u);
  EXPECT_EQ(at_capacity.body, "collector at capacity; retry");
  EXPECT_EQ(at_capacity.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_GE(retry_after(at_capacity.headers), 1);
  EXPECT_LE(retry_after(at_capacity.headers), 2);
  {
    H2Client client(server.port);
    client.send(request_headers(1, "POST", "/v1/traces", true, kProtoField));
    std::optional<H2Response> answer = client.response(1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->headers[":status"], "429");
    EXPECT_EQ(answer->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, "collector at capacity; retry");
    EXPECT_GE(retry_after(answer->headers), 1);
    EXPECT_LE(retry_after(answer->headers), 2);
  }
  server.release();
  EXPECT_EQ(busy.read_reply().body, "released");
  ASSERT_TRUE(eventually([&] { return server.permits() == 1; }));

  // The 503 of an export that was not stored.
  const Reply unavailable = ask(server.port, post("/v1/traces", "unavailable"));
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(unavailable.body, "not stored; retry identical request");
  EXPECT_EQ(unavailable.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_GE(retry_after(unavailable.headers), 3);
  EXPECT_LE(retry_after(unavailable.headers), 5);
  H2Client client(server.port);
  client.send(request_headers(1, "POST", "/v1/traces", false, kProtoField) +
              frame(kData, 1, 1, "unavailable"));
  std::optional<H2Response> answer = client.response(1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->headers[":status"], "503");
  EXPECT_EQ(answer->body, "not stored; retry identical request");
  EXPECT_GE(retry_after(answer->headers), 3);
  EXPECT_LE(retry_after(answer->headers), 5);
}

// ----- exports whose handler throws -------------------------------------------------------------

TEST(ThrowingHandler, IsAnswered500OverBothProtocols) {
  TestServer server;
  for (const std::string body : {"throw", "throw at call"}) {
    SCOPED_TRACE(body);
    const Reply reply = ask(server.port, post("/v1/traces", body));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");

    H2Client client(server.port);
    client.send(request_headers(1, "POST", "/v1/traces", false, kProtoField) +
                frame(kData, 1, 1, body));
    std::optional<H2Response> answer = client.response(1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->headers[":status"], "500");
    EXPECT_EQ(answer->body, "");
    // The connection goes on.
    client.send(request_headers(3, "GET", "/health", true));
    const std::optional<H2Response> health = client.response(3);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, "ok");
  }
  EXPECT_TRUE(eventually([&] { return server.permits() == 4; }));
}

// ----- HTTP/2 header compression ---------------------------------------------------------------

// An HPACK integer with an `prefix_bits`-bit prefix; `flags` fill the first byte's other bits.
std::string hpack_integer(uint8_t flags, int prefix_bits, size_t value) {
  const size_t max_prefix = (size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max_prefix) {
    out.push_back(static_cast<char>(flags | value));
    return out;
  }
  out.push_back(static_cast<char>(flags | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A literal field that the decoder adds to its dynamic table (RFC 7541 6.2.1, new name).
std::string indexed_literal(std::string_view name, std::string_view value) {
  return hpack_integer(0x40, 6, 0) + hpack_integer(0, 7, name.size()) + std::string(name) +
         hpack_integer(0, 7, value.size()) + std::string(value);
}

// HEADERS (and CONTINUATION) frames for `block`.
std::string header_frames(uint32_t stream, std::string_view block) {
  std::string frames;
  size_t offset = 0;
  do {
    const bool first = offset == 0;
    const bool last = offset + 16384 >= block.size();
    frames += frame(first ? kHeaders : 9, (last ? 0x4 : 0) | (first ? 0x1 : 0), stream,
                    block.substr(offset, 16384));
    offset += 16384;
  } while (offset < block.size());
  return frames;
}

// A header block of a few bytes that decodes to far more than the header limit: one large entry
// in the decoder's dynamic table, then blocks that refer to it again and again. Each such stream
// is reset; the third ends the connection.
TEST(Http2, HeaderBlocksThatDecodePastTheLimitEndTheConnection) {
  TestServer server;
  H2Client client(server.port);
  const std::string pseudo = header_block(
      {{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/health"}});
  const std::string amplified = pseudo + std::string(40, '\xbe');  // field 62, the newest entry
  client.send(header_frames(1, pseudo + indexed_literal("x-big", std::string(4000, 'b'))));
  std::optional<H2Response> first = client.response(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->headers[":status"], "200");

  for (const uint32_t stream : {3u, 5u}) {
    client.send(header_frames(stream, amplified));
    const std::optional<H2Response> reset = client.response(stream);
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->reset);
  }
  client.send(request_headers(7, "GET", "/health", true));
  const std::optional<H2Response> health = client.response(7);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->body, "ok");

  client.send(header_frames(9, amplified));
  EXPECT_EQ(goaway_error(client.read_to_end()), kEnhanceYourCalm);
  EXPECT_EQ(ask(server.port, kHealth).body, "ok");
}

}  // namespace
}  // namespace tarn::http
