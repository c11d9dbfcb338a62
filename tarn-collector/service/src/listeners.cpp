/*
 * Binds the configured listeners, wires them to the export handlers and records how serving over
 * HTTP ended. The calls go in order: open binds the sockets and builds the router, announce logs
 * the bound addresses, serve spawns the accept coroutines on the first loop, and outcome is read
 * once that loop has ended. Completion handlers write into shared outcomes and report to the
 * shutdown coordinator, which ties the end of the OTLP listener to the end of the whole run.
 */
#include "listeners.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "tarn/log.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/prometheus.hpp"
#include "tarn/receiver.hpp"

namespace tarn::service {
namespace {

namespace asio = boost::asio;

// A gzip-compressed gRPC message, inflated by the receiver's bounded decoder.
otlp_grpc::Inflated inflate_grpc_message(std::string_view compressed, std::uint64_t limit) {
  receiver::DecodedBody decoded =
      receiver::decode_body(receiver::BodyEncoding::gzip, compressed, limit);
  // Too large and invalid stay apart so that the gRPC side can tell a message over the limit from
  // a broken one. Bytes are passed on only after a complete decode.
  switch (decoded.outcome) {
    case receiver::DecodeOutcome::decoded:
      return {otlp_grpc::Inflated::Outcome::ok, std::move(decoded.bytes)};
    case receiver::DecodeOutcome::too_large:
      return {otlp_grpc::Inflated::Outcome::too_large, {}};
    case receiver::DecodeOutcome::invalid:
      break;
  }
  return {otlp_grpc::Inflated::Outcome::invalid, {}};
}

// The address an acceptor is bound to (the port picked when the configured one was 0).
std::string bound_text(const asio::ip::tcp::acceptor& acceptor,
                       const asio::ip::tcp::endpoint& configured) {
  // The error code overload keeps a failed lookup from throwing; the configured address is then
  // shown instead.
  boost::system::error_code unknown;
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(unknown);
  return socket_address_text(unknown ? configured : bound);
}

}  // namespace

Result<std::unique_ptr<Listeners>> Listeners::open(const SharedConfig& config,
                                                   const StoreAndSpool& store, EventLoops& loops,
                                                   const ServiceHooks& hooks) {
  // Owned from the start, so an early return below closes whatever was already bound.
  std::unique_ptr<Listeners> listeners(new Listeners(config, loops, hooks));
  const asio::any_io_executor first = loops.first().get_executor();
  auto otlp = http::bind_listener(first, config->listen);
  if (!otlp)
    return unexpected(std::move(otlp).error());
  listeners->otlp_address_ = bound_text(*otlp, config->listen);
  listeners->otlp_ = std::move(*otlp);
  if (config->prometheus_listen) {
    auto scrape = http::bind_listener(first, *config->prometheus_listen);
    if (!scrape)
      return unexpected(std::move(scrape).error());
    listeners->scrape_address_ = bound_text(*scrape, *config->prometheus_listen);
    listeners->scrape_ = std::move(*scrape);
  }

  // The router over the shared configuration and the receiver state.
  auto state = std::make_shared<const receiver::ReceiverState>(
      receiver::ReceiverState{store.sink, config, store.spool});
  listeners->router_ =
      http::make_router(receiver::make_export_handlers(state),
                        http::RouterOptions{.max_request_bytes = config->max_request_bytes,
                                            .max_inflight_requests = config->max_inflight_requests,
                                            .request_deadline = hooks.request_deadline});

  // The OTLP/gRPC listener: the same handlers under the same permits.
  if (config->grpc_listen) {
    // Started last because it takes calls at once: a failure to bind an HTTP listener has returned
    // by now, before any gRPC call could arrive. Passing the router built above makes both
    // protocols draw on the same permits.
    auto started = otlp_grpc::Listener::start(
        otlp_grpc::ListenerOptions{.listen = *config->grpc_listen,
                                   .max_request_bytes = config->max_request_bytes,
                                   .request_deadline = hooks.request_deadline,
                                   .loops = loops.executors(),
                                   .inflate = inflate_grpc_message},
        receiver::make_export_handlers(state), listeners->router_);
    if (!started)
      return unexpected(std::move(started).error());
    listeners->grpc_ = std::move(*started);
  }
  return listeners;
}

// The gRPC address is read from the live listener, so this has to run before close_grpc for that
// address to appear.
void Listeners::announce() const {
  std::optional<std::string> grpc_address;
  if (grpc_)
    grpc_address = socket_address_text(grpc_->local_endpoint());
  log::listening(otlp_address_, grpc_address, scrape_address_);
}

// Call once: the acceptors are moved into the coroutines.
Result<void> Listeners::serve(ShutdownCoordinator& shutdown) {
  // Registered before anything is spawned, so on an error no accept coroutine is left behind using
  // this run's objects.
  if (grpc_) {
    if (auto added = shutdown.add_grpc_listener(*grpc_); !added)
      return added;
  }
  http::ServeOptions options = hooks_.serve_options;
  // Replaces whatever loops the hooks carried, so accepted connections are spread over this run's
  // loops.
  options.connection_loops = loops_.executors();
  if (scrape_) {
    // The end of the scrape listener does not begin the shutdown: exports go on without it, and
    // outcome reports the failure after the run. add_listener is called while the completion
    // handler is being built, so the listener is registered before its coroutine can finish.
    asio::co_spawn(asio::make_strand(loops_.first()),
                   http::serve(std::move(*scrape_), prometheus::make_scrape_router(),
                               shutdown.begun(), options),
                   [outcome = scrape_outcome_, drained = shutdown.add_listener()](
                       std::exception_ptr failure, Result<void> result) {
                     outcome->finished = true;
                     if (!failure)
                       outcome->result = std::move(result);
                     // Comes last, so the outcome is already recorded when the coordinator hears
                     // that this listener has drained.
                     drained();
                   });
  }
  // The handler keeps a reference to the coordinator, which must therefore outlive the loop's run.
  asio::co_spawn(asio::make_strand(loops_.first()),
                 http::serve(std::move(*otlp_), router_, shutdown.begun(), std::move(options)),
                 [outcome = otlp_outcome_, drained = shutdown.add_listener(), &shutdown](
                     std::exception_ptr failure, Result<void> result) {
                   outcome->finished = true;
                   if (!failure)
                     outcome->result = std::move(result);
                   // Serving may also end without the signal (a serving error): the rest stops.
                   shutdown.begin();
                   // Follows begin, so the shutdown is under way before this listener reports
                   // itself drained.
                   drained();
                 });
  return ok();
}

Result<void> Listeners::outcome() {
  // Empty when serving threw or never completed.
  if (!otlp_outcome_->result)
    return fail("serving ended abnormally");
  if (!*otlp_outcome_->result)
    return std::move(*otlp_outcome_->result);
  // The address is set only when a scrape listener was configured; without this test its outcome,
  // empty because it never ran, would count as a failure.
  if (scrape_address_ && (!scrape_outcome_->result || !*scrape_outcome_->result))
    return fail("scrape listener ended abnormally");
  return ok();
}

}  // namespace tarn::service
