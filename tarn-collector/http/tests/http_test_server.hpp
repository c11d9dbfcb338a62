// Shared by the front end's tests: a server served in-process on 127.0.0.1, port 0, with fake
// export handlers; a blocking HTTP/1.1 client; raw HTTP/2 frames and a client that reads them.
#pragma once

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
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

#include "stand_in_refusal.hpp"
#include "tarn/http.hpp"
#include "tarn/testing.hpp"

namespace tarn::http::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr uint64_t kLimit = 1000;
// Ends in CRLF because it is pasted as a whole header line into hand-written requests.
inline const std::string kProto = "content-type: application/x-protobuf\r\n";

using tarn::testing::eventually;

// Counts handler frames alive; tells whether a cancelled handler was really let go.
struct LiveCount {
  // The parameter hides the member inside the body, but both refer to the same atomic, so the
  // caller's counter goes up. The destructor lowers it when the handler's frame is destroyed,
  // whether by return, exception or cancellation.
  explicit LiveCount(std::atomic<int>& count) : count(count) { ++count; }
  ~LiveCount() { --count; }
  std::atomic<int>& count;
};

// A server on its own two-thread io_context. Handlers: "/v1/metrics" waits for the gate when
// `gated` (else echoes), "/v1/traces" and "/v1/logs" echo. Echo answers the body (or its size
// when longer than 64 bytes) after the content header checks; the body "throw" makes it throw,
// "throw at call" makes "/v1/traces" throw before its coroutine exists, and "unavailable" is
// answered like an export that could not be stored (503 with retry-after).
struct ServerSettings {
  uint64_t max_inflight = 4;
  uint64_t max_request_bytes = kLimit;
  std::chrono::steady_clock::duration request_deadline = kRequestDeadline;
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  uint32_t max_header_bytes = 64 * 1024;
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration body_total_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration drain_body_timeout = std::chrono::seconds(2);
  uint32_t max_connections = 0;
};

class TestServer {
 public:
  explicit TestServer(ServerSettings settings = {}) : shutdown_(io_, 1), gate_(io_, 16) {
    RouterOptions router_options;
    router_options.max_request_bytes = settings.max_request_bytes;
    router_options.max_inflight_requests = settings.max_inflight;
    router_options.request_deadline = settings.request_deadline;
    ServeOptions serve_options;
    // Fixed for all the tests, unlike the other timeouts, which come from the settings.
    serve_options.linger_timeout = 200ms;
    serve_options.header_timeout = settings.header_timeout;
    serve_options.idle_timeout = settings.idle_timeout;
    serve_options.max_header_bytes = settings.max_header_bytes;
    serve_options.body_timeout = settings.body_timeout;
    serve_options.body_total_timeout = settings.body_total_timeout;
    serve_options.drain_body_timeout = settings.drain_body_timeout;
    serve_options.max_connections = settings.max_connections;
    ExportHandlers handlers;
    handlers.metrics = [this](const RequestHeaders& headers,
                              std::string body) -> asio::awaitable<HttpAnswer> {
      if (!gated)
        co_return co_await echo("metrics", headers, std::move(body));
      // The live count is raised before `started`, so a test that has seen `started` go up knows
      // the handler is already counted as alive. `gated` is read once on entry; clearing it later
      // does not free a handler that is already waiting.
      const LiveCount live(live_handlers);
      ++started;
      // Without as_tuple an error from the receive is thrown, which unwinds this frame and drops
      // the live count without an answer.
      co_await gate_.async_receive(asio::use_awaitable);
      co_return text_answer(200, "released");
    };
    // A plain function, not a coroutine: it contains no co_ keyword, so its throw leaves the call
    // itself. The throw inside echo comes only once the returned awaitable is run.
    handlers.traces = [](const RequestHeaders& headers, std::string body) {
      if (body == "throw at call")
        throw std::runtime_error("handler failed");
      return echo("traces", headers, std::move(body));
    };
    handlers.logs = [this](const RequestHeaders& headers,
                           std::string body) -> asio::awaitable<HttpAnswer> {
      // A delay of 0 means the normal echo. Any other value answers "slow" after that many
      // milliseconds and skips echo's header checks and special bodies.
      if (logs_delay_ms == 0)
        co_return co_await echo("logs", headers, std::move(body));
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(logs_delay_ms.load()));
      co_await timer.async_wait(asio::use_awaitable);
      co_return text_answer(200, "slow");
    };
    router = make_router(std::move(handlers), router_options);
    // Shared, so that a test and the destructor can both wait for the end of serve. It is true
    // when serve returned success and false when it threw or returned an error.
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

  // Shutdown comes before the releases, and both before the wait, so that gated handlers can
  // finish and let serve complete. The threads are joined last because they run on io_ and use the
  // members.
  ~TestServer() {
    trigger_shutdown();
    release(16);
    if (served.wait_for(10s) != std::future_status::ready)
      ADD_FAILURE() << "serve did not complete";
    io_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  // May be called more than once: the channel holds one signal and try_send just returns false
  // when it is full. The destructor can therefore call it again after a test has.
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
  // `name` and `body` are taken by value because the traces handler returns this awaitable before
  // it has run, when its own locals are gone. `headers` stays a reference, so the caller must keep
  // it alive until the answer is ready.
  static asio::awaitable<HttpAnswer> echo(std::string name, const RequestHeaders& headers,
                                          std::string body) {
    // The special bodies are looked at before the headers, so they work whatever content headers
    // the request has.
    if (body == "throw")
      throw std::runtime_error("handler failed");
    if (body == "unavailable")
      co_return with_retry_after(text_answer(503, "not stored; retry identical request"));
    if (std::optional<HttpAnswer> refusal = stand_in_refusal(headers))
      co_return std::move(*refusal);
    // A 64-byte body comes back in full after "traces:", while one of 65 bytes gives "traces:65".
    co_return text_answer(200,
                          name + ":" + (body.size() <= 64 ? body : std::to_string(body.size())));
  }

  asio::awaitable<void> wait_shutdown() {
    co_await shutdown_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Declared after the router and the counters, so it is destroyed before them. Handler frames
  // destroyed along with io_ can still lower live_handlers.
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

  // A write error is dropped on purpose of the signature: callers learn of a closed connection
  // from the read that follows.
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }

  Reply read_reply(bool head_request = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may carry a content-length with no body behind it. Without skip the parser
    // would wait for those bytes until the time limit.
    if (head_request)
      parser.skip(true);
    boost::system::error_code result = asio::error::timed_out;
    // Bytes read past the end of this answer stay in buffer_, so the next call on the same
    // connection starts with them. On an error or a timeout the reply goes back with status 0.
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
    // Bytes already buffered are returned at once without waiting for more. An empty string means
    // that the connection closed or that nothing came in time, which H2Client::response takes as
    // its sign to stop.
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

  // Closes just the sending side: the server sees the end of input while the client can still read
  // an answer.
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
    // An io_context that ran out of work stays stopped, so without the restart the second
    // operation on a client would return at once. If the time runs out, the operation is cancelled
    // and run to its end here, because its handler refers to local variables of the calling
    // method.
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

inline Reply ask(uint16_t port, const std::string& request, bool head_request = false) {
  Client client(port);
  client.send(request);
  return client.read_reply(head_request);
}

// `extra` must be whole header lines, each ending in CRLF, or be empty; passing it replaces the
// protobuf content type. A body of "abc" gives "content-length: 3".
inline std::string post(std::string_view path, std::string_view body,
                        std::string_view extra = kProto) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" +
         std::string(extra) + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

inline std::string chunked_post(std::string_view path, const std::vector<std::string>& chunks,
                                bool finish = true) {
  std::string request = std::string("POST ") + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" +
                        kProto + "transfer-encoding: chunked\r\n\r\n";
  for (const std::string& chunk : chunks) {
    char size[32];
    // The size line is hexadecimal: a 26-byte chunk is sent as "1a". An empty string in `chunks`
    // would be written as size 0, which ends the body early.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    request += size + chunk + "\r\n";
  }
  // With `finish` false the closing zero chunk is left out, so the server goes on waiting for the
  // rest of the body.
  if (finish)
    request += "0\r\n\r\n";
  return request;
}

// Raw HTTP/2 frames, for what curl cannot show.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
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

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame types in the order received.
inline std::vector<uint8_t> frame_types(std::string_view bytes) {
  std::vector<uint8_t> types;
  while (bytes.size() >= 9) {
    const size_t length = (static_cast<uint8_t>(bytes[0]) << 16) |
                          (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
    types.push_back(static_cast<uint8_t>(bytes[3]));
    // The min keeps a frame cut off at the end from running past the input; its type is still
    // listed. Fewer than nine bytes left over are ignored.
    bytes.remove_prefix(std::min(bytes.size(), 9 + length));
  }
  return types;
}

// HPACK literal header fields without indexing (no Huffman), enough for requests.
inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\0');
    // The length is written as one byte with the Huffman bit clear, so names and values must be
    // shorter than 127 bytes. For ":path" the block starts with 00 05. As nothing is indexed, a
    // block does not depend on those sent before it.
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return block;
}

inline std::string request_headers(uint32_t stream, std::string_view method, std::string_view path,
                                   bool end_stream,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(method)},
                                                             {":scheme", "http"},
                                                             {":authority", "t"},
                                                             {":path", std::string(path)}};
  // Extra fields go last because HTTP/2 wants the pseudo-header fields, those starting with a
  // colon, ahead of the regular ones.
  fields.insert(fields.end(), extra.begin(), extra.end());
  // 0x4 is END_HEADERS and 0x1 END_STREAM, so 0x5 is a complete request without a body, while 0x4
  // leaves the stream open for DATA frames.
  return frame(1, end_stream ? 0x5 : 0x4, stream, header_block(fields));
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kGoaway = 7;

struct H2Response {
  std::map<std::string, std::string> headers;
  std::string body;
  bool reset = false;  // RST_STREAM instead of a complete answer
  uint32_t reset_code = 0;
};

// A raw HTTP/2 client: frames written by hand, answers read with nghttp2's HPACK decoder.
class H2Client {
 public:
  explicit H2Client(uint16_t port) : client_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    // The protocol wants the preface followed by a SETTINGS frame (type 4, stream 0) first; an
    // empty one keeps the defaults. After this the class sends nothing by itself, neither
    // acknowledgements nor WINDOW_UPDATE, so a test that needs them must send the frames.
    client_.send(kPreface + frame(4, 0, 0, ""));
  }
  ~H2Client() { nghttp2_hd_inflate_del(inflater_); }

  void send(std::string_view bytes) { client_.send(bytes); }
  void close() { client_.close(); }
  // The frames not yet looked at and everything else until the server closes the connection.
  std::string read_to_end() { return std::exchange(received_, {}) + client_.read_to_end(); }

  // Frames until `stream` ends. Other streams' frames are kept for them, so that streams may be
  // asked for in any order, whatever order the server ended them in.
  std::optional<H2Response> response(uint32_t stream) {
    for (;;) {
      if (const auto ended = ended_.find(stream); ended != ended_.end()) {
        H2Response response = std::move(ended->second);
        ended_.erase(ended);
        return response;
      }
      // The first test guards the second: length() reads the first three bytes of received_, so it
      // may be called only once a header is there.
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
      // Every header block goes through the decoder, in order: its table is the connection's.
      H2Response* response = id == 0 ? nullptr : &open_[id];
      // The payload is decoded as a bare header block, which holds as long as the server sends no
      // padding or priority fields and fits the block in one frame.
      if (type == kHeaders)
        inflate(payload, response != nullptr ? &response->headers : nullptr);
      if (response == nullptr)
        continue;
      bool ended = false;
      if (type == kData)
        response->body += payload;
      if (type == kRstStream) {
        response->reset = true;
        // The error code is four bytes, high byte first: 00 00 00 08 becomes 8. The size check
        // covers a payload that is too short.
        for (size_t i = 0; i < 4 && i < payload.size(); ++i)
          response->reset_code = response->reset_code << 8 | static_cast<uint8_t>(payload[i]);
        ended = true;
      }
      if ((type == kData || type == kHeaders) && (flags & 0x1) != 0)
        ended = true;
      if (ended) {
        // `response` points into open_, so it must be moved out before the erase.
        ended_[id] = std::move(*response);
        open_.erase(id);
      }
    }
  }

 private:
  size_t length() const {
    return static_cast<uint8_t>(received_[0]) << 16 | static_cast<uint8_t>(received_[1]) << 8 |
           static_cast<uint8_t>(received_[2]);
  }

  // Feeds one block to the decoder, which gives out at most one field a call. With `headers` null
  // the fields are dropped but the decoder's table still moves on. A repeated name keeps its last
  // value, and a decoding error stops early with the fields found so far.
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
      // The name and value belong to the decoder and may change with the next call, so they are
      // copied into strings here.
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && headers != nullptr)
        (*headers)[std::string(reinterpret_cast<char*>(field.name), field.namelen)] =
            std::string(reinterpret_cast<char*>(field.value), field.valuelen);
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        // Needed to make the decoder ready for the next block.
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
  std::map<uint32_t, H2Response> open_;   // streams under way
  std::map<uint32_t, H2Response> ended_;  // streams ended, not yet asked for
};

// The same content type as kProto, as a name and value for request_headers, with the name in lower
// case as HTTP/2 requires.
inline const std::vector<std::pair<std::string, std::string>> kProtoField = {
    {"content-type", "application/x-protobuf"}};

}  // namespace tarn::http::test
