// Inside the HTTP front end: the router's guard sequence, shared by the HTTP/1.1 and HTTP/2
// connection code, and the connection tasks themselves. Not a public header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarn/http.hpp"
#include "tarn/telemetry.hpp"

namespace tarn::http {

class Wire;

// `from + duration`, saturating instead of overflowing.
inline std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point from,
                                                   std::chrono::steady_clock::duration duration) {
  return duration >= std::chrono::steady_clock::time_point::max() - from
             ? std::chrono::steady_clock::time_point::max()
             : from + duration;
}

// The client went away, or its HTTP/2 stream was reset: nothing is written, the connection (or
// the stream) is dropped.
struct ClientGone {};

// How a request ends: an answer to send, or none because its client is gone.
using RequestOutcome = std::variant<HttpAnswer, ClientGone>;

// One permit of the in-flight limit; returned when destroyed. Permits held are counted in the
// process figures (requests in flight).
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<std::atomic<uint64_t>> pool) : pool_(std::move(pool)) {
    telemetry::process().request_started();
  }
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  ~Permit() { release(); }
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  void release() {
    if (pool_) {
      pool_->fetch_add(1, std::memory_order_release);
      telemetry::process().request_ended();
    }
    pool_.reset();
  }
  std::shared_ptr<std::atomic<uint64_t>> pool_;
};

// The outcome of reading a request body: the body, or the answer that ends the request.
struct BodyRead {
  std::string body;
  std::optional<RequestOutcome> failure;
};

// How the guard sequence reaches the body and the client of one request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, at most `limit` bytes (413 beyond, 400 when it cannot be read).
  virtual boost::asio::awaitable<BodyRead> read(uint64_t limit) = 0;
  // Completes when the client has gone away (never, where the transport cancels by itself).
  virtual boost::asio::awaitable<void> client_gone() = 0;
};

// What the synchronous first step decided for a request.
struct Admission {
  std::optional<HttpAnswer> answer;        // answered at once: health, or 429
  Permit permit;                           // held by requests that go on
  const ExportHandler* handler = nullptr;  // export route, else `route_answer` (404/405)
  HttpAnswer route_answer;
};

class Router {
 public:
  Router(ExportHandlers handlers, RouterOptions options);
  // A router of one plain route (make_plain_router).
  Router(std::string plain_path, PlainAnswer plain_answer);

  // Routes the request and takes its permit (never waits).
  Admission admit(std::string_view method, std::string_view target) const;

  // The guarded rest of a request admitted without an immediate answer: the deadline, the body
  // and the handler. Returns the permit when it completes.
  boost::asio::awaitable<RequestOutcome> run(Admission admission, const RequestHeaders& headers,
                                             std::optional<uint64_t> content_length,
                                             BodySource& body) const;

  uint64_t free_permits() const { return free_->load(std::memory_order_acquire); }
  // A permit taken without waiting, or an empty one when none is free (counted as refused).
  Permit try_permit() const;
  uint64_t max_request_bytes() const { return options_.max_request_bytes; }

 private:
  // The signal of an export route's handler; nothing for other routes.
  std::optional<Signal> signal_of(const ExportHandler* handler) const;

  boost::asio::awaitable<RequestOutcome> guarded(Admission& admission,
                                                 const RequestHeaders& headers,
                                                 std::optional<uint64_t> content_length,
                                                 BodySource& body) const;

  // The answer of a plain router's route, for `method` on it.
  HttpAnswer plain_route_answer(std::string_view method) const;

  ExportHandlers handlers_;
  RouterOptions options_;
  std::shared_ptr<std::atomic<uint64_t>> free_;
  // A plain router's one route; empty for the OTLP router.
  std::string plain_path_;
  PlainAnswer plain_answer_;
};

// The graceful-stop hook of one connection. Touched only on the connection's strand.
struct ConnectionControl {
  bool stopping = false;
  // What a graceful stop does in the connection's current phase (close when idle, GOAWAY).
  std::function<void()> on_stop;
};

// Sets a connection's stop hook for as long as it lives.
class StopHook {
 public:
  StopHook(ConnectionControl& control, std::function<void()> hook) : control_(control) {
    control_.on_stop = std::move(hook);
  }
  ~StopHook() { control_.on_stop = nullptr; }
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

 private:
  ConnectionControl& control_;
};

// Socket housekeeping, kept out of line: their errors come through errno, which a coroutine
// must not read itself (clang may reuse a thread-local's address after the coroutine resumed on
// another thread). Errors are ignored: the socket is finished either way.
void shutdown_send(boost::asio::ip::tcp::socket& socket);
void close_socket(boost::asio::ip::tcp::socket& socket);
void close_acceptor(boost::asio::ip::tcp::acceptor& acceptor);
// Cancels the socket's pending operations (they complete with `operation_aborted`).
void cancel_socket(boost::asio::ip::tcp::socket& socket);
void set_no_delay(boost::asio::ip::tcp::socket& socket);

// Suspends until cancelled.
boost::asio::awaitable<void> wait_forever();

// Serves one accepted connection: HTTP/2 when it opens with the client preface, else HTTP/1.1.
// Runs on the connection's strand; never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, RouterPtr router,
                                              ServeOptions options,
                                              std::shared_ptr<ConnectionControl> control);

// Serves HTTP/1.1 on a connection whose first bytes are in `wire`'s buffer.
boost::asio::awaitable<void> serve_http1(Wire& wire, const RouterPtr& router,
                                         const ServeOptions& options, ConnectionControl& control);

// Serves an HTTP/2 connection whose first bytes (the preface at least) are `received`.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string received,
                                         const RouterPtr& router, const ServeOptions& options,
                                         ConnectionControl& control);

}  // namespace tarn::http
