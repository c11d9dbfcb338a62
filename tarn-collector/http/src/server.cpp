// The listener, the accept loop and the orderly shutdown.
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"

namespace tarn::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;

// The open connections of one server, shared by the accept loop, the connection tasks and the
// drain. `drained_*` belong to the server's strand.
struct ServerState {
  explicit ServerState(const asio::any_io_executor& strand)
      : strand(strand), drained_timer(strand, asio::steady_timer::time_point::max()) {}

  struct Open {
    asio::any_io_executor strand;
    std::shared_ptr<ConnectionControl> control;
  };

  // Asks one connection, on its strand, to finish gracefully.
  static void stop(const Open& open) {
    asio::post(open.strand, [control = open.control] {
      control->stopping = true;
      if (control->on_stop)
        control->on_stop();
    });
  }

  void closed(uint64_t id, const std::shared_ptr<ServerState>& self) {
    const std::lock_guard lock(mutex);
    connections.erase(id);
    if (draining && connections.empty())
      asio::post(strand, [self] {
        self->drained = true;
        self->drained_timer.cancel();
      });
  }

  std::mutex mutex;
  bool draining = false;
  uint64_t next_id = 0;
  std::map<uint64_t, Open> connections;

  asio::any_io_executor strand;
  asio::steady_timer drained_timer;
  bool drained = false;
};

// Errors of accept that concern one connection or a passing shortage, not the listener.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// Accepts until cancelled; returns false when the listener broke.
asio::awaitable<bool> accept_loop(tcp::acceptor& acceptor, const RouterPtr& router,
                                  const ServeOptions& options,
                                  const std::shared_ptr<ServerState>& state) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t next_loop = 0;
  for (;;) {
    asio::any_io_executor executor;
    if (options.connection_loops.empty()) {
      executor = asio::make_strand(acceptor.get_executor());
    } else {
      executor = options.connection_loops[next_loop];
      next_loop = (next_loop + 1) % options.connection_loops.size();
    }
    auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
    if (ec) {
      if (!transient_accept_error(ec))
        co_return false;
      pause.expires_after(std::chrono::milliseconds(50));
      auto [cancelled] = co_await pause.async_wait(use_tuple);
      if (cancelled)
        co_return true;
      continue;
    }
    tcp::socket connection(std::move(socket));
    set_no_delay(connection);

    const auto control = std::make_shared<ConnectionControl>();
    // The connection's strand, or its single-threaded loop.
    const asio::any_io_executor strand = connection.get_executor();
    uint64_t id = 0;
    {
      const std::lock_guard lock(state->mutex);
      id = state->next_id++;
      state->connections.emplace(id, ServerState::Open{strand, control});
    }
    asio::co_spawn(strand, serve_connection(std::move(connection), router, options, control),
                   [state, id](const std::exception_ptr&) { state->closed(id, state); });
  }
}

asio::awaitable<Result<void>> serve_on_strand(tcp::acceptor acceptor, RouterPtr router,
                                              asio::awaitable<void> shutdown,
                                              ServeOptions options) {
  const auto state = std::make_shared<ServerState>(co_await asio::this_coro::executor);
  bool listener_broke = false;
  try {
    std::variant<bool, std::monostate> outcome =
        co_await (accept_loop(acceptor, router, options, state) || std::move(shutdown));
    listener_broke = outcome.index() == 0 && !std::get<0>(outcome);
  } catch (...) {
    // The shutdown wait failed (that still means: shut down), or the accept loop did (it only
    // could for want of memory; the drain below still runs).
  }

  close_acceptor(acceptor);

  std::vector<ServerState::Open> open;
  {
    const std::lock_guard lock(state->mutex);
    state->draining = true;
    state->drained = state->connections.empty();
    for (const auto& [id, connection] : state->connections)
      open.push_back(connection);
  }
  for (const ServerState::Open& connection : open)
    ServerState::stop(connection);
  while (!state->drained)
    co_await state->drained_timer.async_wait(use_tuple);

  if (listener_broke)
    co_return fail("accept failed");
  co_return ok();
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return unexpected(Error("cannot open listener", Error(ec.message())));
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return unexpected(Error("cannot open listener", Error(ec.message())));
  if (acceptor.bind(endpoint, ec); ec)
    return unexpected(Error("cannot bind listener", Error(ec.message())));
  if (acceptor.listen(kBacklog, ec); ec)
    return unexpected(Error("cannot listen", Error(ec.message())));
  return acceptor;
}

asio::awaitable<Result<void>> serve(tcp::acceptor acceptor, RouterPtr router,
                                    asio::awaitable<void> shutdown, ServeOptions options) {
  const auto strand = asio::make_strand(acceptor.get_executor());
  co_return co_await asio::co_spawn(
      strand, serve_on_strand(std::move(acceptor), std::move(router), std::move(shutdown), options),
      asio::use_awaitable);
}

}  // namespace tarn::http
