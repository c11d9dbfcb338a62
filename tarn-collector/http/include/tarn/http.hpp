// The collector's OTLP/HTTP front end: one loopback listener speaking HTTP/1.1 and cleartext
// HTTP/2 (prior knowledge) on the same socket, a router over three export paths and "/health",
// and the guards every export request passes before its handler runs:
//
//   1. an in-flight permit, taken without waiting (429 at once when none is free),
//   2. the request deadline over everything that follows (504 when it passes first),
//   3. the body, read whole within `max_request_bytes` (413 over the limit, 400 when unreadable,
//      408 when it stops arriving or is not complete in time),
//   4. the export handler (which checks the content headers itself: 415).
//
// Every wait and every buffer of a connection has a bound (`ServeOptions`): the header, the body
// and each write have timeouts, idle connections are closed, header blocks and HTTP/1.1 trailers
// share `max_header_bytes`, a chunk header (size and extensions) is at most 4 KiB, and at most
// `max_connections` connections are open. Input the server cannot read safely (a transfer coding
// other than a final "chunked", Transfer-Encoding with Content-Length) is refused and its
// connection closed; nothing a client sends ends or stalls the process.
//
// Every export request is counted once in the process figures (tarn/telemetry.hpp): its answer's
// status, or abandoned when its client went away first; so are the permits held and the refusals.
//
// Typical wiring:
//
//   auto router = tarn::http::make_router({.metrics = ..., .traces = ..., .logs = ...},
//                                         {.max_request_bytes = ..., .max_inflight_requests =
//                                         ...});
//   auto acceptor = tarn::http::bind_listener(io.get_executor(), config->listen);
//   co_await tarn::http::serve(std::move(*acceptor), router, wait_for_signal());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarn/error.hpp"

namespace tarn::http {

// One answer of the front end or of an export handler.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no content-type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, lower-case names
};

// Content type of every text answer.
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// `status` with `text` as the whole body (no trailing newline) and the text content type.
HttpAnswer text_answer(unsigned status, std::string text);
// `status` with an empty body and no content type.
HttpAnswer empty_answer(unsigned status);
// `answer` with a `retry-after` header telling the sender when to send the identical request
// again: 1 or 2 seconds for a 429, 3 to 5 seconds for any other status (the 503 of an export
// that was not stored). The seconds vary a little so that refused senders do not return together.
HttpAnswer with_retry_after(HttpAnswer answer);

// The fixed answer texts of the front end.
inline constexpr std::string_view kHealthText = "ok";
inline constexpr std::string_view kAtCapacityText = "collector at capacity; retry";
inline constexpr std::string_view kDeadlineText =
    "persistence deadline exceeded; retry identical request";
inline constexpr std::string_view kBodyReadPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyTimeoutText = "Failed to buffer the request body: timed out";

// Request headers in arrival order. Names compare case-insensitively; values are raw bytes.
class RequestHeaders {
 public:
  void add(std::string name, std::string value);
  // The value of the first header called `name` (any letter case), if there is one.
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An export handler: given the request headers and the whole body, produces the answer. It runs
// on the connection's strand under the request deadline; when the deadline passes or the client
// goes away the coroutine is cancelled (terminal cancellation) at the operation it waits on, and
// the 504 (or nothing) is sent once it has unwound: a handler must let its waits be cancelled.
// Extra answer header names are lower case (HTTP/2 needs them so). A handler that throws (when
// called or later) is answered 500 with an empty body. The handler objects live as long as the
// router.
using ExportHandler = std::function<boost::asio::awaitable<HttpAnswer>(
    const RequestHeaders& headers, std::string body)>;

struct ExportHandlers {
  ExportHandler metrics;  // POST "/v1/metrics"
  ExportHandler traces;   // POST "/v1/traces"
  ExportHandler logs;     // POST "/v1/logs"
};

// The deadline of an export request, from taking its permit to its answer.
inline constexpr std::chrono::steady_clock::duration kRequestDeadline = std::chrono::seconds(120);

// The limits of the router's guards; the defaults are the configuration's defaults.
struct RouterOptions {
  // Largest request body accepted (413 beyond).
  uint64_t max_request_bytes = 4194304;
  // Export requests handled at once (429 beyond).
  uint64_t max_inflight_requests = 4;
  std::chrono::steady_clock::duration request_deadline = kRequestDeadline;
};

class Router;
using RouterPtr = std::shared_ptr<const Router>;

// Builds the route table and the in-flight limit (`options.max_inflight_requests` permits).
RouterPtr make_router(ExportHandlers handlers, RouterOptions options = {});

// An answer made at once, on the connection's loop, for a route that takes no body.
using PlainAnswer = std::function<HttpAnswer()>;

// A router of one path for a listener beside the OTLP one (the Prometheus scrape): GET on `path`
// is answered with `answer()` (500 with an empty body when it throws), any other method
// there 405, any other path 404. No body is read, no permit is taken (so the answer does not wait
// on exports), and nothing is counted in the process figures; the connection bounds of
// `ServeOptions` hold as on the OTLP listener.
RouterPtr make_plain_router(std::string path, PlainAnswer answer);

// Permits free right now (for tests and diagnostics).
uint64_t free_permits(const Router& router);

// One in-flight permit of a router, held by an export request of another transport (the OTLP/gRPC
// listener), so that both share one `max_inflight_requests`. Given back when destroyed; counted
// in the process figures like the router's own (requests in flight).
class InflightPermit {
 public:
  InflightPermit(InflightPermit&&) noexcept;
  InflightPermit& operator=(InflightPermit&&) noexcept;
  ~InflightPermit();

 private:
  friend std::optional<InflightPermit> take_permit(const Router& router);
  struct Held;
  explicit InflightPermit(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// Takes a permit without waiting; nothing when none is free (counted as a refusal in the process
// figures, as the router's 429 is).
std::optional<InflightPermit> take_permit(const Router& router);

// Limits of the connection handling; the defaults are the production values.
struct ServeOptions {
  // Waiting for a request's header (HTTP/1.1), including the first bytes of a connection and the
  // wait of an idle keep-alive connection.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // An HTTP/2 connection without request progress (a new request, body bytes, an answer) and
  // with no request in its handler is sent GOAWAY after this; PING, SETTINGS and WINDOW_UPDATE
  // do not count as progress.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // A request body from which no byte arrives for this long ends the request: 408 over HTTP/1.1
  // (the connection then closes), RST_STREAM (CANCEL) over HTTP/2. The permit goes back at once.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(10);
  // The whole request body, counted from the end of the request header: a body still incomplete
  // after this ends the request the same way, however steadily its bytes arrive (a client
  // sending a byte now and then holds its permit no longer than this).
  std::chrono::steady_clock::duration body_total_timeout = std::chrono::seconds(10);
  // Once the server drains, a body still arriving gets at most this much longer (same answers).
  std::chrono::steady_clock::duration drain_body_timeout = std::chrono::seconds(2);
  // Writing one answer (HTTP/1.1) or one batch of frames (HTTP/2).
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // After answering a request whose body was not read, the rest is read and dropped for at most
  // this long before the connection closes (so the client sees the answer, not a reset).
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  // Largest request header block (HTTP/1.1 request line and fields, and then its trailer fields
  // too; HTTP/2 header list, advertised in SETTINGS). Beyond it: 431 (HTTP/1.1, the connection
  // closes) or RST_STREAM (HTTP/2; the third such stream ends the connection with GOAWAY
  // ENHANCE_YOUR_CALM).
  uint32_t max_header_bytes = 64 * 1024;
  // Connections open at once; one beyond is accepted and closed at once. 0 (the default):
  // min(1024, soft RLIMIT_NOFILE - 64), keeping descriptors for the store channel, files and the
  // log. Never more than the soft RLIMIT_NOFILE - 64.
  uint32_t max_connections = 0;
  // Event loops to spread the connections over, one after another. Each must be run by exactly
  // one thread, so that a connection on it needs no strand. Empty: every connection runs on a
  // strand of the acceptor's executor.
  std::vector<boost::asio::any_io_executor> connection_loops;
};

// A TCP listener on `endpoint` with address reuse and a backlog of 128.
Result<boost::asio::ip::tcp::acceptor> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Serves connections on `acceptor` until `shutdown` completes (or throws), then drains: the
// acceptor is closed (new connections are refused), idle connections are closed (HTTP/2: GOAWAY),
// requests in progress finish under their own deadline and get their answers, and a body still
// arriving gets `drain_body_timeout` more. Completes when the last connection has closed: success,
// or "accept failed" when the listener broke (after the same drain). A shortage of descriptors or
// memory at accept pauses the accept loop briefly; it does not end serving. Every connection runs
// on a strand of its own; no exception leaves a connection.
// Trigger the shutdown rather than cancelling `serve`: a cancelled serve cannot wait for the drain.
boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor acceptor,
                                           RouterPtr router, boost::asio::awaitable<void> shutdown,
                                           ServeOptions options = {});

}  // namespace tarn::http
