// Shared by the front end's tests: a server served in-process on 127.0.0.1, port 0, with fake
// export handlers; the raw HTTP/1.1 and HTTP/2 clients come from raw_clients.hpp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "raw_clients.hpp"
#include "stand_in_refusal.hpp"
#include "tarn/http.hpp"
#include "tarn/testing.hpp"

namespace tarn::http::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Default for max_request_bytes, so a test that wants a body of more than 1000 bytes accepted has
// to raise the setting.
constexpr uint64_t kLimit = 1000;
// A whole header line with its CRLF, because post() and chunked_post() paste it straight into the
// header block.
inline const std::string kProto = "content-type: application/x-protobuf\r\n";

using tarn::testing::eventually;

// Counts handler frames alive; tells whether a cancelled handler was really let go.
struct LiveCount {
  explicit LiveCount(std::atomic<int>& count) : count(count) { ++count; }
  ~LiveCount() { --count; }
  // Held by reference, so the counter must outlive the handler's frame. TestServer's live_handlers
  // does: it is declared before io_ and the channels and is therefore destroyed after them.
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

// The constructor binds the listener, spawns serve() and starts the threads, so a test can connect
// to `port` at once. Tests steer the handlers from their own thread through the atomics and the
// two channels: gate_ holds back gated metrics requests until release(), and shutdown_ ends the
// wait that serve() was given. The outcome of serve() arrives in `served`.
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
      // The gated path looks at neither body nor headers, so it answers "released" even to a
      // request that echo() would refuse. The count drops when the frame ends, be it by return, by
      // an exception from the wait or by destruction while suspended.
      const LiveCount live(live_handlers);
      ++started;
      // A release() that falls between ++started and this wait is not lost, because the channel
      // buffers up to 16 messages. One message lets one handler go on.
      co_await gate_.async_receive(asio::use_awaitable);
      co_return text_answer(200, "released");
    };
    // Not a coroutine itself, so "throw at call" throws out of the call, while "throw" goes on to
    // echo() and throws when the returned awaitable is awaited.
    handlers.traces = [](const RequestHeaders& headers, std::string body) {
      if (body == "throw at call")
        throw std::runtime_error("handler failed");
      return echo("traces", headers, std::move(body));
    };
    handlers.logs = [this](const RequestHeaders& headers,
                           std::string body) -> asio::awaitable<HttpAnswer> {
      // With a delay set, the answer is "slow" after that many milliseconds, without the content
      // check or the echo.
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
    // Spawned before the threads start, so that io_.run() finds work and does not return at once.
    asio::co_spawn(io_, serve(std::move(*acceptor), router, wait_shutdown(), serve_options),
                   [this](const std::exception_ptr& error, Result<void> result) {
                     served_.set_value(!error && result.has_value());
                   });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters: serve() is told to stop and waiting gated handlers are let go first, so
  // that requests in flight can finish; io_ is stopped after serve() has completed or 10 seconds
  // have passed. Stopping it earlier would leave `served` unset. The joins come last, before the
  // members that the threads use are destroyed.
  ~TestServer() {
    trigger_shutdown();
    release(16);
    if (served.wait_for(10s) != std::future_status::ready)
      ADD_FAILURE() << "serve did not complete";
    io_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  // With no receiver waiting, the channel keeps one message; a further try_send fails without
  // blocking. A test may therefore trigger the shutdown itself before the destructor does.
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
  // The two special bodies are looked at before the headers, so they work with any content-type.
  // Otherwise "abc" sent to /v1/logs gives "logs:abc", and a body of 65 bytes gives "logs:65".
  static asio::awaitable<HttpAnswer> echo(std::string name, const RequestHeaders& headers,
                                          std::string body) {
    if (body == "throw")
      throw std::runtime_error("handler failed");
    if (body == "unavailable")
      co_return with_retry_after(text_answer(503, "not stored; retry identical request"));
    if (std::optional<HttpAnswer> refusal = stand_in_refusal(headers))
      co_return std::move(*refusal);
    co_return text_answer(200,
                          name + ":" + (body.size() <= 64 ? body : std::to_string(body.size())));
  }

  asio::awaitable<void> wait_shutdown() {
    // as_tuple turns an error of the receive into a value, so this coroutine returns normally
    // instead of throwing.
    co_await shutdown_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_{2};
  Channel shutdown_;
  Channel gate_;
  std::promise<bool> served_;
  std::vector<std::thread> threads_;
};

// `extra` replaces the default content-type rather than adding to it, and must be empty or whole
// lines ending in CRLF. The content-length is that of `body`.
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
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    // The size is in hexadecimal, so a chunk of 26 bytes starts with "1a". An empty string in
    // `chunks` would come out as the zero-size chunk that ends the body.
    request += size + chunk + "\r\n";
  }
  // Without the last chunk the body stays open, and the server goes on expecting more of it.
  if (finish)
    request += "0\r\n\r\n";
  return request;
}

// The same header as kProto, as a name and value pair without the CRLF.
inline const std::vector<std::pair<std::string, std::string>> kProtoField = {
    {"content-type", "application/x-protobuf"}};

}  // namespace tarn::http::test
