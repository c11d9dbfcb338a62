// HTTP/1.1 on one connection, with Beast's parser.
//
// The connection reads into its own buffer and feeds Beast's parser itself, so every parse runs
// inside this coroutine: an exception of the parser (a field longer than Beast can hold, memory)
// ends this request and its connection alone. Every wait has a deadline, kept by the connection's
// `Wire`: the request header (`header_timeout`,
// including the wait of an idle keep-alive connection), each stretch of a body without a new body
// byte (`body_timeout`), the whole body from the end of its header (`body_total_timeout`; both
// no longer than `drain_body_timeout` once the server drains), each write (`write_timeout`) and
// the linger after a refusal (`linger_timeout`).
//
// Bodies are framed by Content-Length or by a final "chunked" coding alone: any other transfer
// coding, Transfer-Encoding together with Content-Length, or Transfer-Encoding in HTTP/1.0 is
// refused before anything of the body is read. A chunk header (size and extensions) is at most
// 4 KiB; trailer fields count against the header limit together with the header.
//
// A request whose body is not read to its end (429, 404, 405, a Content-Length over the limit,
// a body cut short by the deadline, a timeout or a refusal) is answered with "connection: close";
// the connection then stops sending, reads and drops whatever the client still sends for a short
// while (so the client sees the answer rather than a reset), and closes. A keep-alive connection
// never carries an unread body over to the next request.
//
// An idle connection holds neither a receive buffer nor a parser: both exist from the first byte
// of a request to its answer.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "connection.hpp"
#include "tarn/text.hpp"
#include "wire.hpp"

namespace tarn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kChunkHeaderTooLongText =
    "Failed to buffer the request body: chunk header too long";

// Largest chunk header line: the chunk size and its extensions.
constexpr size_t kMaxChunkHeaderBytes = 4096;
constexpr size_t kHeaderReadSize = 4096;
constexpr size_t kBodyReadSize = 64 * 1024;
constexpr size_t kLingerReadSize = 16 * 1024;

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

struct Fed {
  size_t used = 0;
  error_code ec;
};

// Feeds the received bytes to `parser` and drops what it used. Beast throws from inside `put`
// (`std::length_error` for a field name or value longer than it can hold, `std::bad_alloc`):
// those become errors of this request.
Fed feed(RequestParser& parser, beast::flat_buffer& buffer) {
  Fed fed;
  try {
    fed.used = parser.put(buffer.data(), fed.ec);
    buffer.consume(fed.used);
  } catch (const std::length_error&) {
    fed.ec = bhttp::error::header_limit;
  } catch (...) {
    fed.ec = asio::error::no_memory;
  }
  return fed;
}

// The answer that refuses a request header Beast could not parse; 0 when the connection just
// closes (the client went away, or stopped while idle).
unsigned header_refusal(const error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return 431;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return 400;
  return 0;
}

// Judges the framing of a request's body from its complete header: 0 when Beast reads the body
// as the client means it, else the status that refuses the request. Transfer-Encoding may only
// be "chunked" (any letter case), once and last, and never with Content-Length or in HTTP/1.0.
unsigned framing_refusal(const RequestParser& parser) {
  const auto& request = parser.get();
  bool transfer_encoding = false;
  bool content_length = false;
  size_t codings = 0;
  size_t chunked_at = 0;  // 1-based position of the last "chunked", 0 if none
  size_t chunked_count = 0;
  for (const auto& field : request) {
    if (field.name() == bhttp::field::content_length) {
      content_length = true;
      continue;
    }
    if (field.name() != bhttp::field::transfer_encoding)
      continue;
    transfer_encoding = true;
    std::string_view list(field.value().data(), field.value().size());
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (coding.empty())
        continue;
      ++codings;
      if (iequals(coding, "chunked")) {
        chunked_at = codings;
        ++chunked_count;
      }
    }
  }
  if (!transfer_encoding)
    return 0;
  if (content_length || request.version() < 11 || codings == 0 || chunked_at != codings ||
      chunked_count != 1 || !parser.chunked())
    return 400;
  return codings == 1 ? 0 : 501;  // another coding before "chunked": not implemented here
}

// A header field safe to write as given: a token name, a value without control bytes but tab.
bool writable_field(std::string_view name, std::string_view value) {
  if (name.empty())
    return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr)
      return false;
  }
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return false;
  }
  return true;
}

// The bytes of an answer. A header a handler added that cannot be written safely is left out.
std::string serialize(const HttpAnswer& answer, bool head_request, bool keep_alive) {
  std::string out;
  out.reserve(160 + (head_request ? 0 : answer.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(answer.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  if (!answer.content_type.empty() && writable_field("Content-Type", answer.content_type))
    field("Content-Type", answer.content_type);
  for (const auto& [name, value] : answer.headers) {
    if (writable_field(name, value))
      field(name, value);
  }
  field("Content-Length", std::to_string(answer.body.size()));
  if (!keep_alive)
    field("Connection", "close");
  out += "\r\n";
  if (!head_request)
    out += answer.body;
  return out;
}

class Http1Connection;

// The body of one HTTP/1.1 request, read through its connection.
class Http1Body final : public BodySource {
 public:
  explicit Http1Body(Http1Connection& connection) : connection_(connection) {}
  asio::awaitable<BodyRead> read(uint64_t limit) override;
  asio::awaitable<void> client_gone() override;

 private:
  Http1Connection& connection_;
};

class Http1Connection {
 public:
  Http1Connection(Wire& wire, const RouterPtr& router, const ServeOptions& options,
                  ConnectionControl& control)
      : wire_(wire), router_(router), options_(options), control_(control) {}
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  asio::awaitable<void> serve() {
    const StopHook hook(control_, [this] { stop(); });
    for (;;) {
      if (control_.stopping)
        break;
      phase_ = Phase::idle;
      const unsigned header = co_await read_header();
      if (header == 0)
        break;  // closed, reset, timed out, stopped while idle
      if (header != kHeaderReady) {
        co_await refuse(header);
        break;
      }
      if (!co_await serve_request())
        break;
      wire_.release_buffer();
    }
    close_socket(wire_.socket());
  }

 private:
  friend class Http1Body;

  // What the connection is doing, for a graceful stop.
  enum class Phase {
    idle,     // waiting for a request header: a stop closes the connection
    request,  // routing, a handler, an answer: the request finishes first
    body,     // reading a body: a stop shortens its timeout to `drain_body_timeout`
  };

  static constexpr unsigned kHeaderReady = 1;

  // Serves the request whose header has been read; false when the connection is to end. (Its
  // own frame, so that an idle connection holds only the small one of `serve`.)
  asio::awaitable<bool> serve_request() {
    phase_ = Phase::request;
    if (const unsigned refusal = framing_refusal(*parser_)) {
      co_await refuse(refusal);
      co_return false;
    }

    const auto& request = parser_->get();
    const bool head_request = request.method() == bhttp::verb::head;
    Admission admission = router_->admit(request.method_string(), request.target());
    HttpAnswer answer;
    if (admission.answer) {
      answer = std::move(*admission.answer);
    } else {
      // Only a request that reaches a handler needs its header fields copied.
      RequestHeaders headers;
      for (const auto& field : request)
        headers.add(std::string(field.name_string()), std::string(field.value()));
      Http1Body body(*this);
      std::optional<uint64_t> content_length;
      if (const auto length = parser_->content_length())
        content_length = *length;
      RequestOutcome outcome =
          co_await router_->run(std::move(admission), headers, content_length, body);
      if (std::holds_alternative<ClientGone>(outcome))
        co_return false;
      answer = std::get<HttpAnswer>(std::move(outcome));
    }

    const bool body_done = parser_->is_done();
    const bool keep_alive = parser_->get().keep_alive() && body_done && !control_.stopping;
    const std::string response = serialize(answer, head_request, keep_alive);
    parser_.reset();
    wire_.expires_after(options_.write_timeout);
    const error_code write_error = co_await wire_.write(response);
    wire_.expires_never();
    if (write_error)
      co_return false;
    if (!keep_alive) {
      if (!body_done)
        co_await linger_close();
      co_return false;
    }
    co_return true;
  }

  void stop() {
    drain_deadline_ = later(Clock::now(), options_.drain_body_timeout);
    if (phase_ == Phase::idle)
      cancel_socket(wire_.socket());
    else if (phase_ == Phase::body)
      wire_.expires_at(std::min(wire_.expiry(), drain_deadline_));
  }

  // The parser of the request whose first bytes have arrived.
  RequestParser& new_parser() {
    if (!parser_) {
      parser_ = std::make_unique<RequestParser>();
      parser_->header_limit(options_.max_header_bytes);
      parser_->body_limit(boost::none);  // the limit is decided once the route is known
      parser_->on_chunk_header(chunk_header_callback_);
      header_bytes_ = 0;
      chunk_refusal_.reset();
    }
    return *parser_;
  }

  // Reads until the request header is complete: `kHeaderReady`, or the status that refuses it,
  // or 0 when the connection is to close without an answer.
  asio::awaitable<unsigned> read_header() {
    wire_.expires_after(options_.header_timeout);
    for (;;) {
      if (wire_.buffer().size() > 0) {
        RequestParser& parser = new_parser();
        const Fed fed = feed(parser, wire_.buffer());
        header_bytes_ += fed.used;
        if (parser.is_header_done()) {
          header_done_ = Clock::now();
          co_return kHeaderReady;
        }
        if (fed.ec && fed.ec != bhttp::error::need_more)
          co_return header_refusal(fed.ec);
      }
      if (control_.stopping)
        co_return 0;
      error_code ec;
      if (wire_.buffer().size() == 0)
        ec = co_await wire_.wait_readable();  // no buffer while nothing has arrived
      if (!ec)
        ec = co_await wire_.read_more(kHeaderReadSize);
      if (ec)
        co_return 0;  // closed (a partial header, too), reset, timed out, stopped
    }
  }

  // Reads the rest of the body, at most `limit` bytes.
  asio::awaitable<BodyRead> read_body(uint64_t limit) {
    RequestParser& parser = *parser_;
    if (!parser.is_done()) {
      const auto expect = parser.get().find(bhttp::field::expect);
      if (expect != parser.get().end() && iequals(expect->value(), "100-continue")) {
        wire_.expires_after(options_.write_timeout);
        if (const error_code ec = co_await wire_.write(kContinue))
          co_return failure(ec);
      }
      parser.body_limit(limit);
      parser.eager(true);
      phase_ = Phase::body;
      const BodyRead read = co_await read_body_bytes(parser);
      phase_ = Phase::request;
      wire_.expires_never();
      if (read.failure)
        co_return read;
    }
    co_return BodyRead{std::move(parser.get().body()), std::nullopt};
  }

  asio::awaitable<BodyRead> read_body_bytes(RequestParser& parser) {
    const Clock::time_point body_deadline = later(header_done_, options_.body_total_timeout);
    Clock::time_point progress = Clock::now();
    size_t body_size = parser.get().body().size();
    for (;;) {
      if (wire_.buffer().size() > 0) {
        const Fed fed = feed(parser, wire_.buffer());
        if (parser.get().body().size() != body_size) {
          body_size = parser.get().body().size();
          progress = Clock::now();
        }
        if (parser.is_done())
          co_return BodyRead{};
        if (chunk_refusal_)
          co_return BodyRead{{}, std::move(*chunk_refusal_)};
        if (fed.ec && fed.ec != bhttp::error::need_more)
          co_return failure(fed.ec);
        if (parser.chunked()) {
          if (std::optional<HttpAnswer> refusal = pending_chunk_refusal())
            co_return BodyRead{{}, std::move(*refusal)};
        }
      }
      wire_.expires_at(
          std::min({later(progress, options_.body_timeout), body_deadline, drain_deadline_}));
      const error_code ec = co_await wire_.read_more(kBodyReadSize);
      if (ec == asio::error::eof) {
        error_code end;
        parser.put_eof(end);
        if (!end && parser.is_done())
          co_return BodyRead{};
        co_return failure(end ? end : bhttp::error::partial_message);
      }
      if (ec == asio::error::timed_out)
        co_return BodyRead{{}, text_answer(408, std::string(kBodyTimeoutText))};
      if (ec)
        co_return failure(ec);
    }
  }

  // Bytes of the header and trailer fields still allowed for this request's trailer.
  size_t trailer_budget() const {
    return options_.max_header_bytes > header_bytes_ ? options_.max_header_bytes - header_bytes_
                                                     : 0;
  }

  // The unparsed rest of a chunked body while the parser waits for more: a chunk header line
  // (after the CRLF that ends the previous chunk's data), or the last chunk's line and trailer
  // fields. Refused when the line grows past 4 KiB or the trailer past its budget.
  std::optional<HttpAnswer> pending_chunk_refusal() const {
    std::string_view pending = wire_.received();
    if (pending.starts_with("\r\n"))
      pending.remove_prefix(2);
    const size_t end_of_line = pending.find("\r\n");
    if ((end_of_line == std::string_view::npos ? pending.size() : end_of_line) >
        kMaxChunkHeaderBytes)
      return text_answer(400, std::string(kChunkHeaderTooLongText));
    // A complete line that leaves the parser waiting is the last chunk's: the trailer follows.
    if (end_of_line != std::string_view::npos &&
        pending.size() - end_of_line - 2 > trailer_budget())
      return empty_answer(431);
    return std::nullopt;
  }

  // Beast's chunk header callback: the extensions of every chunk and, at the last chunk, the
  // trailer (then wholly in the buffer) are judged before Beast parses them.
  void on_chunk_header(uint64_t size, std::string_view extensions, error_code& ec) {
    if (extensions.size() > kMaxChunkHeaderBytes) {
      chunk_refusal_ = text_answer(400, std::string(kChunkHeaderTooLongText));
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    if (size != 0)
      return;
    // The extensions lie in the bytes being parsed; after them come the line's CRLF, the trailer
    // fields and the CRLF that ends them.
    const std::string_view received = wire_.received();
    const size_t rest_at =
        static_cast<size_t>(extensions.data() + extensions.size() - received.data());
    if (rest_at > received.size())
      return;
    const size_t trailer = received.substr(rest_at).find("\r\n\r\n");
    if (trailer != std::string_view::npos && trailer > trailer_budget()) {
      chunk_refusal_ = empty_answer(431);
      ec = bhttp::error::header_limit;
    }
  }

  static BodyRead failure(const error_code& ec) {
    if (ec == bhttp::error::body_limit)
      return BodyRead{{}, text_answer(413, std::string(kBodyTooLargeText))};
    if (ec == bhttp::error::header_limit)
      return BodyRead{{}, empty_answer(431)};  // a trailer field longer than Beast can hold
    return BodyRead{{}, text_answer(400, std::string(kBodyReadPrefix) + ec.message())};
  }

  // The peer closed or reset the connection. Bytes of a pipelined request tell nothing more, so
  // the watch then waits for cancellation. (A client that half-closes after its request counts
  // as gone.)
  asio::awaitable<void> client_gone() {
    tcp::socket& socket = wire_.socket();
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

  // Answers a request that is refused before its body, then closes.
  asio::awaitable<void> refuse(unsigned status) {
    parser_.reset();
    wire_.expires_after(options_.write_timeout);
    const error_code ec = co_await wire_.write(serialize(empty_answer(status), false, false));
    if (!ec)
      co_await linger_close();
  }

  // Stops sending, drops what the client still sends for at most `linger_timeout`, then closes.
  asio::awaitable<void> linger_close() {
    shutdown_send(wire_.socket());
    wire_.expires_after(options_.linger_timeout);
    for (;;) {
      wire_.buffer().consume(wire_.buffer().size());
      if (co_await wire_.read_more(kLingerReadSize))
        break;
    }
    close_socket(wire_.socket());
  }

  Wire& wire_;
  const RouterPtr& router_;
  const ServeOptions& options_;
  ConnectionControl& control_;
  Phase phase_ = Phase::idle;
  Clock::time_point drain_deadline_ = Clock::time_point::max();

  std::unique_ptr<RequestParser> parser_;  // from the first byte of a request to its answer
  size_t header_bytes_ = 0;
  Clock::time_point header_done_;  // when the current request's header was complete
  std::optional<HttpAnswer> chunk_refusal_;
  std::function<void(uint64_t, std::string_view, error_code&)> chunk_header_callback_ =
      [this](uint64_t size, std::string_view extensions, error_code& ec) {
        on_chunk_header(size, extensions, ec);
      };
};

asio::awaitable<BodyRead> Http1Body::read(uint64_t limit) {
  co_return co_await connection_.read_body(limit);
}

asio::awaitable<void> Http1Body::client_gone() {
  co_await connection_.client_gone();
}

}  // namespace

asio::awaitable<void> serve_http1(Wire& wire, const RouterPtr& router, const ServeOptions& options,
                                  ConnectionControl& control) {
  Http1Connection connection(wire, router, options, control);
  co_await connection.serve();
}

}  // namespace tarn::http
