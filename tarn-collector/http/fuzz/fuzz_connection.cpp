#include "fuzz_connection.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../tests/stand_in_refusal.hpp"
#include "connection.hpp"

namespace tarn::http::fuzz {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr uint64_t kPermits = 2;

// What every run shares: the runtime, the router and the limits (small, so that the fuzzer
// reaches them: a 64 KiB body limit, two permits, 4 KiB of header).
struct Fixture {
  Fixture() {
    const ExportHandler store_nothing = [](const RequestHeaders& headers,
                                           std::string) -> asio::awaitable<HttpAnswer> {
      if (std::optional<HttpAnswer> refusal = stand_in_refusal(headers))
        co_return std::move(*refusal);
      if (headers.first("x-fail"))
        co_return with_retry_after(text_answer(503, "not stored"));
      co_return HttpAnswer{200, "application/x-protobuf", {}, {}};
    };
    router = make_router({store_nothing, store_nothing, store_nothing},
                         {.max_request_bytes = 64 * 1024, .max_inflight_requests = kPermits});
    options.max_header_bytes = 4096;
    options.linger_timeout = 50ms;
  }

  asio::io_context io{1};
  RouterPtr router;
  ServeOptions options;
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// Sends everything, then ends the sending side (errors end the sending: the server may close).
asio::awaitable<void> send_all(asio::local::stream_protocol::socket& client,
                               std::string_view bytes) {
  co_await asio::async_write(client, asio::buffer(bytes), use_tuple);
  boost::system::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
}

// Reads and drops until the server closes.
asio::awaitable<void> read_all(asio::local::stream_protocol::socket& client) {
  char sink[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), use_tuple);
    if (ec)
      co_return;
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "drive_connection: %s\n", what);
  std::abort();
}

}  // namespace

void drive_connection(std::string_view client_bytes) {
  Fixture& f = fixture();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    fail("no socket pair");
  // The connection code takes a TCP socket; over a socket pair it only reads, writes, peeks,
  // shuts down and closes, which work alike.
  asio::ip::tcp::socket server(f.io);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(f.io);
  client.assign(asio::local::stream_protocol(), fds[1]);

  bool served = false;
  bool read = false;
  asio::co_spawn(f.io,
                 serve_connection(std::move(server), f.router, f.options,
                                  std::make_shared<ConnectionControl>()),
                 [&served](const std::exception_ptr&) { served = true; });
  asio::co_spawn(f.io, send_all(client, client_bytes), asio::detached);
  asio::co_spawn(f.io, read_all(client), [&read](const std::exception_ptr&) { read = true; });
  f.io.restart();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(served && read) && std::chrono::steady_clock::now() < until)
    f.io.run_one_until(until);
  if (!served || !read)
    fail("the connection was still open after its client had ended");
  // Nothing of a connection outlives it: what is left (cancelled waits) finishes at once.
  f.io.run_for(2s);
  if (!f.io.stopped())
    fail("work of the connection outlived it");
  if (free_permits(*f.router) != kPermits)
    fail("an in-flight permit was not returned");
}

}  // namespace tarn::http::fuzz
