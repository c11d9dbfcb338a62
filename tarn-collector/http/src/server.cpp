// The listener, the accept loop, the connection cap, the orderly shutdown, and the protocol sniff
// that starts every connection.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "wire.hpp"

namespace tarn::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
// The default connection cap, and the descriptors kept free of connections in any case (the
// store channel, the files read, the log, the listener and the runtime's own).
constexpr size_t kDefaultMaxConnections = 1024;
constexpr rlim_t kReservedDescriptors = 64;
// Once this many connections were open at once and three quarters of them have closed, the
// memory they freed is given back to the system.
constexpr size_t kTrimAfterPeak = 256;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kSniffReadSize = 4096;

// The connection cap for `requested` (0: the default), below the soft RLIMIT_NOFILE.
size_t connection_cap(uint32_t requested) {
  const size_t wanted = requested == 0 ? kDefaultMaxConnections : requested;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return wanted;
  const rlim_t bound = limit.rlim_cur > 2 * kReservedDescriptors
                           ? limit.rlim_cur - kReservedDescriptors
                           : std::max<rlim_t>(limit.rlim_cur / 2, 1);
  return std::min<size_t>(wanted, bound);
}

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
    if (peak >= kTrimAfterPeak && connections.size() <= peak / 4) {
      // A burst of connections has ended: what the allocator kept of it goes back.
      peak = connections.size();
      asio::post(strand, [] { ::malloc_trim(0); });
    }
    if (draining && connections.empty())
      asio::post(strand, [self] {
        self->drained = true;
        self->drained_timer.cancel();
      });
  }

  std::mutex mutex;  // guards the members up to `connections`
  bool draining = false;
  uint64_t next_id = 0;
  size_t peak = 0;  // the most connections open at once since the last trim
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

// Reads until the first bytes stop matching the HTTP/2 client preface or all of it matched, then
// serves the connection in its protocol.
asio::awaitable<void> sniff_and_serve(Wire& wire, const RouterPtr& router,
                                      const ServeOptions& options, ConnectionControl& control) {
  bool http2 = false;
  {
    const StopHook hook(control, [&wire] { cancel_socket(wire.socket()); });
    wire.expires_after(options.header_timeout);
    if (co_await wire.wait_readable())
      co_return;
    for (;;) {
      if (co_await wire.read_more(kSniffReadSize))
        co_return;
      const std::string_view received = wire.received();
      const size_t compared = std::min(received.size(), kClientPreface.size());
      if (received.substr(0, compared) != kClientPreface.substr(0, compared))
        break;
      if (compared == kClientPreface.size()) {
        http2 = true;
        break;
      }
    }
    wire.expires_never();
  }

  if (http2) {
    std::string received(wire.received());
    wire.buffer().consume(wire.buffer().size());
    wire.release_buffer();
    co_await serve_http2(wire.socket(), std::move(received), router, options, control);
  } else {
    co_await serve_http1(wire, router, options, control);
  }
}

// Serves an accepted connection on its own strand, or closes it at once when `cap` connections
// are open. Never throws: a connection that cannot be started (for want of memory) is closed.
void start_connection(tcp::socket socket, const RouterPtr& router, const ServeOptions& options,
                      const std::shared_ptr<ServerState>& state, size_t cap) noexcept {
  std::optional<uint64_t> registered;
  try {
    const auto control = std::make_shared<ConnectionControl>();
    const asio::any_io_executor strand = socket.get_executor();
    {
      const std::lock_guard lock(state->mutex);
      if (state->connections.size() >= cap) {
        close_socket(socket);
        return;
      }
      registered = state->next_id++;
      state->connections.emplace(*registered, ServerState::Open{strand, control});
      state->peak = std::max(state->peak, state->connections.size());
    }
    set_no_delay(socket);
    asio::co_spawn(
        strand, serve_connection(std::move(socket), router, options, control),
        [state, id = *registered](const std::exception_ptr&) { state->closed(id, state); });
  } catch (...) {
    close_socket(socket);
    if (registered)
      state->closed(*registered, state);
  }
}

// Accepts until cancelled; returns false when the listener broke.
asio::awaitable<bool> accept_loop(tcp::acceptor& acceptor, const RouterPtr& router,
                                  const ServeOptions& options,
                                  const std::shared_ptr<ServerState>& state) {
  const size_t cap = connection_cap(options.max_connections);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
    if (ec) {
      if (!transient_accept_error(ec))
        co_return false;
      // Out of descriptors or memory: the pending connection stays in the backlog; trying again
      // at once would only spin.
      pause.expires_after(kAcceptPause);
      auto [cancelled] = co_await pause.async_wait(use_tuple);
      if (cancelled)
        co_return true;
      continue;
    }
    start_connection(std::move(socket), router, options, state, cap);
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

asio::awaitable<void> serve_connection(tcp::socket socket, RouterPtr router, ServeOptions options,
                                       std::shared_ptr<ConnectionControl> control) {
  try {
    if (!control->stopping) {  // else accepted just before the shutdown; nothing is under way
      Wire wire(socket, co_await asio::this_coro::executor);
      co_await sniff_and_serve(wire, router, options, *control);
    }
  } catch (...) {
    // Nothing leaves a connection: whatever failed in it ends it, and its socket closes below.
  }
  close_socket(socket);
}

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
