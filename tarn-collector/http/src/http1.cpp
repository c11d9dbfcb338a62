// One accepted connection: the protocol sniff, and HTTP/1.1 with Beast.
//
// A request whose body is not read to its end (429, 404, 405, a Content-Length over the limit,
// a body cut short by the deadline) is answered with "connection: close"; the connection then
// stops sending, reads and drops whatever the client still sends for a short while (so the client
// sees the answer rather than a reset), and closes. A keep-alive connection never carries an
// unread body over to the next request.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "connection.hpp"
#include "tarn/text.hpp"

namespace tarn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The health answer to a keep-alive HTTP/1.1 request, byte for byte as make_response writes it.
constexpr std::string_view kHealthHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n";
constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";

using RequestParser = bhttp::request_parser<bhttp::string_body>;

enum class Peeked { bytes, nothing, gone };

// Looks at the socket without taking anything. Kept out of line: a coroutine must not read errno
// itself, since clang may reuse the thread-local address across a resumption on another thread.
[[gnu::noinline]] Peeked peek(int socket) {
  char byte = 0;
  const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0)
    return Peeked::bytes;
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return Peeked::nothing;
  return Peeked::gone;
}

// The body of one HTTP/1.1 request, read from the connection's stream.
class Http1Body final : public BodySource {
 public:
  Http1Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<BodyRead> read(uint64_t limit) override {
    if (parser_.is_done())
      co_return BodyRead{std::move(parser_.get().body()), std::nullopt};
    const auto expect = parser_.get().find(bhttp::field::expect);
    if (expect != parser_.get().end() && iequals(expect->value(), "100-continue")) {
      auto [ec, written] =
          co_await asio::async_write(stream_.socket(), asio::buffer(kContinue), use_tuple);
      if (ec)
        co_return failure(ec);
    }
    parser_.body_limit(limit);
    auto [ec, read] = co_await bhttp::async_read(stream_, buffer_, parser_, use_tuple);
    if (ec == bhttp::error::body_limit)
      co_return BodyRead{{}, text_answer(413, std::string(kBodyTooLargeText))};
    if (ec)
      co_return failure(ec);
    co_return BodyRead{std::move(parser_.get().body()), std::nullopt};
  }

  // The peer closed or reset the connection. Bytes of a pipelined request tell nothing more, so
  // the watch then waits for cancellation. (A client that half-closes after its request counts
  // as gone.)
  asio::awaitable<void> client_gone() override {
    tcp::socket& socket = stream_.socket();
    for (;;) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      switch (peek(socket.native_handle())) {
        case Peeked::gone:
          co_return;
        case Peeked::nothing:
          continue;
        case Peeked::bytes:
          co_await wait_forever();
      }
    }
  }

 private:
  static BodyRead failure(const boost::system::error_code& ec) {
    return BodyRead{{}, text_answer(400, std::string(kBodyReadPrefix) + ec.message())};
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
};

bhttp::response<bhttp::string_body> make_response(HttpAnswer answer, bool head_request,
                                                  bool keep_alive) {
  bhttp::response<bhttp::string_body> response;
  response.version(11);
  response.result(answer.status);
  if (!answer.content_type.empty())
    response.set(bhttp::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers)
    response.set(name, value);
  if (head_request) {
    response.content_length(answer.body.size());
  } else {
    response.body() = std::move(answer.body);
    response.prepare_payload();
  }
  response.keep_alive(keep_alive);
  return response;
}

// Stops sending, drops what the client still sends for at most `timeout`, then closes.
asio::awaitable<void> linger_close(beast::tcp_stream& stream,
                                   std::chrono::steady_clock::duration timeout) {
  shutdown_send(stream.socket());
  stream.expires_after(timeout);
  std::array<char, 16384> sink;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec)
      break;
  }
  close_socket(stream.socket());
}

// Answers a request header that could not be parsed, then closes.
asio::awaitable<void> refuse_header(beast::tcp_stream& stream, unsigned status,
                                    const ServeOptions& options) {
  auto response = make_response(empty_answer(status), false, false);
  stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, response, use_tuple);
  if (!ec)
    co_await linger_close(stream, options.linger_timeout);
}

asio::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  const RouterPtr& router, const ServeOptions& options,
                                  ConnectionControl& control) {
  bool idle = true;
  const StopHook hook(control, [&stream, &idle] {
    if (idle)
      stream.cancel();
  });

  for (;;) {
    if (control.stopping)
      break;
    RequestParser parser;
    parser.header_limit(options.max_header_bytes);
    parser.body_limit(boost::none);  // the limit is decided once the route is known

    idle = true;
    stream.expires_after(options.header_timeout);
    auto [read_error, header_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    idle = false;
    stream.expires_never();
    if (read_error) {
      if (read_error == bhttp::error::header_limit) {
        co_await refuse_header(stream, 431, options);
      } else if (read_error.category() ==
                     bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 read_error != bhttp::error::end_of_stream &&
                 read_error != bhttp::error::partial_message) {
        co_await refuse_header(stream, 400, options);
      }
      break;  // closed, reset, timed out, stopped while idle
    }

    const auto& request = parser.get();
    const bool head_request = request.method() == bhttp::verb::head;
    Admission admission = router->admit(request.method_string(), request.target());
    HttpAnswer answer;
    if (admission.answer) {
      // The health probe of a keep-alive HTTP/1.1 client, the most frequent answer of all, is
      // written from its bytes as they are; every other answer is built.
      if (admission.health && request.version() == 11 && request.keep_alive() &&
          parser.is_done() && !control.stopping) {
        const std::string_view bytes = head_request ? kHealthHead : kHealthAnswer;
        stream.expires_after(options.write_timeout);
        auto [write_error, written] =
            co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        stream.expires_never();
        if (write_error)
          break;
        continue;
      }
      answer = std::move(*admission.answer);
    } else {
      RequestHeaders headers;
      for (const auto& field : request)
        headers.add(std::string(field.name_string()), std::string(field.value()));
      Http1Body body(stream, buffer, parser);
      std::optional<uint64_t> content_length;
      if (const auto length = parser.content_length())
        content_length = *length;
      RequestOutcome outcome =
          co_await router->run(std::move(admission), headers, content_length, body);
      if (std::holds_alternative<ClientGone>(outcome))
        break;
      answer = std::get<HttpAnswer>(std::move(outcome));
    }

    const bool body_done = parser.is_done();
    const bool keep_alive = request.keep_alive() && body_done && !control.stopping;
    auto response = make_response(std::move(answer), head_request, keep_alive);
    stream.expires_after(options.write_timeout);
    auto [write_error, written] = co_await bhttp::async_write(stream, response, use_tuple);
    stream.expires_never();
    if (write_error)
      break;
    if (!keep_alive) {
      if (!body_done)
        co_await linger_close(stream, options.linger_timeout);
      break;
    }
  }
  close_socket(stream.socket());
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, RouterPtr router, ServeOptions options,
                                       std::shared_ptr<ConnectionControl> control) {
  try {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;

    // Read until the first bytes stop matching the HTTP/2 client preface or all of it matched.
    bool http2 = false;
    if (control->stopping)
      co_return;  // accepted just before the shutdown; nothing of it is under way yet
    {
      const StopHook hook(*control, [&stream] { stream.cancel(); });
      stream.expires_after(options.header_timeout);
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
        if (ec)
          co_return;
        buffer.commit(n);
        const std::string_view received(static_cast<const char*>(buffer.data().data()),
                                        buffer.size());
        const size_t compared = std::min(received.size(), kClientPreface.size());
        if (received.substr(0, compared) != kClientPreface.substr(0, compared))
          break;
        if (compared == kClientPreface.size()) {
          http2 = true;
          break;
        }
      }
      stream.expires_never();
    }

    if (http2) {
      std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
      tcp::socket plain = stream.release_socket();
      co_await serve_http2(plain, std::move(received), router, options, *control);
      close_socket(plain);
    } else {
      co_await serve_http1(stream, buffer, router, options, *control);
    }
  } catch (...) {
    // Nothing leaves a connection; its socket closes with it.
  }
}

}  // namespace tarn::http
