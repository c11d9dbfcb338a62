// A probe server for load tests of the front end: the real listener, router and guards with
// export handlers that check the content headers and answer 200 with an empty body at once.
//
//   tarn-collector-http-probe [max_inflight] [max_request_bytes] [max_connections]
//
// Prints the port it listens on (127.0.0.1, chosen by the system), serves until SIGINT or
// SIGTERM, drains and exits. Example: h2load -n 200000 -c 8 -m 16 http://127.0.0.1:PORT/health
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stand_in_refusal.hpp"
#include "tarn/http.hpp"

namespace asio = boost::asio;
using tarn::http::HttpAnswer;
using tarn::http::RequestHeaders;

int main(int argc, char** argv) {
  tarn::http::RouterOptions options;
  if (argc > 1)
    options.max_inflight_requests = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2)
    options.max_request_bytes = std::strtoull(argv[2], nullptr, 10);
  tarn::http::ServeOptions serve_options;
  if (argc > 3)
    serve_options.max_connections = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));

  const tarn::http::ExportHandler accept = [](const RequestHeaders& headers,
                                              std::string) -> asio::awaitable<HttpAnswer> {
    if (auto refusal = tarn::http::stand_in_refusal(headers))
      co_return std::move(*refusal);
    co_return HttpAnswer{200, "application/x-protobuf", {}, {}};
  };
  const auto router = tarn::http::make_router({accept, accept, accept}, options);

  asio::io_context io(2);
  auto acceptor = tarn::http::bind_listener(
      io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!acceptor)
    return 1;
  std::printf("%u\n", acceptor->local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto wait_signal = [&signals]() -> asio::awaitable<void> {
    co_await signals.async_wait(asio::use_awaitable);
  };
  int status = 0;
  asio::co_spawn(io, tarn::http::serve(std::move(*acceptor), router, wait_signal(), serve_options),
                 [&status](std::exception_ptr error, tarn::Result<void> result) {
                   status = error || !result ? 1 : 0;
                 });
  std::vector<std::thread> threads;
  threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : threads)
    thread.join();
  return status;
}
