#include "tarn/service.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shutdown_signals.hpp"
#include "tarn/drainer.hpp"
#include "tarn/drevon.hpp"
#include "tarn/host/host_task.hpp"
#include "tarn/http.hpp"
#include "tarn/log.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/otlp_grpc.hpp"
#include "tarn/receiver.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;

// The news of the first SIGINT or SIGTERM, handed from the thread that takes the signals to the
// first loop (which runs on one thread: the news and the wait for it need no other guard).
struct ShutdownNews {
  explicit ShutdownNews(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // waited on until the news comes
  bool arrived = false;
};

// Waits for the first SIGINT or SIGTERM, then tells the host task (through the sender, which
// goes away with this coroutine) and returns: the server then drains. Without a taken signal
// (its thread could not be started), the wait ends at once.
asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownNews> news,
                                               host::ShutdownSender sender,
                                               std::function<void()> on_signal) {
  // The timer never expires: its wait ends by the news, or when serving ends otherwise.
  if (news && !news->arrived) {
    boost::system::error_code cancelled;
    co_await news->timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  sender.begin_shutdown();
  on_signal();
}

// The drainer's stop: a cancellation emitted on the drainer's own strand.
struct DrainerStop {
  explicit DrainerStop(asio::strand<asio::io_context::executor_type> on) : strand(std::move(on)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

// The spool of spool_dir, opened (and recovered) before anything else of the start.
Result<std::shared_ptr<SpoolWorker>> open_spool(const Config& config) {
  SpoolOptions options;
  options.directory = *config.spool_dir;
  options.max_bytes = config.spool_max_bytes;
  options.segment_bytes = std::min<std::uint64_t>(64ull << 20, config.spool_max_bytes / 8);
  options.on_corrupt_segment = [](std::string_view segment) {
    log::spool_segment_corrupt(segment);
  };
  auto spool = Spool::open(std::move(options));
  if (!spool)
    return unexpected(Error("cannot open the spool", std::move(spool).error()));
  return std::make_shared<SpoolWorker>(std::move(*spool));
}

// The result of a task spawned on the runtime, read after the runtime has stopped.
struct TaskOutcome {
  bool finished = false;
  std::optional<Result<void>> result;  // empty when the task ended abnormally
};

// A gzip-compressed gRPC message, inflated by the receiver's bounded decoder.
otlp_grpc::Inflated inflate_grpc_message(std::string_view compressed, std::uint64_t limit) {
  receiver::DecodedBody decoded =
      receiver::decode_body(receiver::BodyEncoding::gzip, compressed, limit);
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

// One event loop per core, each run by one thread: a connection stays on its loop, so it needs no
// strand, and no thread is woken for work that another is already doing.
unsigned loop_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<void> run_service(const SharedConfig& config, ServiceHooks hooks) {
  // SIGINT and SIGTERM are taken first, before any thread starts: every thread of the run
  // inherits them blocked. Until the listening event they still end the process at once.
  std::unique_ptr<ShutdownSignals> signals = ShutdownSignals::take();

  // 1. The connection fields must not be empty.
  ClientConfig settings = config->drevon;
  if (settings.tenant.empty() || settings.bucket.empty() || settings.client_id.empty() ||
      settings.client_secret.empty()) {
    return fail("Drevon connection fields are required");
  }

  // The first loop also runs the listener, the shutdown wait, the host task and the token lock.
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  http::ServeOptions serve_options = hooks.serve_options;
  serve_options.connection_loops.push_back(io.get_executor());
  for (unsigned i = 1; i < loop_count(); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*loops.back()));
    serve_options.connection_loops.push_back(loops.back()->get_executor());
  }

  // With a spool, it is opened first: what an earlier run left is recovered before anything
  // new arrives.
  std::shared_ptr<SpoolWorker> spool_worker;
  if (config->spool_dir) {
    auto opened = open_spool(*config);
    if (!opened)
      return unexpected(std::move(opened).error());
    spool_worker = std::move(*opened);
  }

  // 2. Connect to the store now, before the listener exists. The cause is not kept: it could
  // only reach the failure category, which is the same without it. With a spool, a store that
  // cannot be reached does not stop the start: the channel connects by itself once the store is
  // back, and until then every export goes to the spool (the endpoint rule and TLS set-up
  // still hold).
  bool store_reached = true;
  auto sink = connect(io.get_executor(), settings, hooks.drevon_timing);
  if (!sink && spool_worker) {
    sink = connect_later(io.get_executor(), std::move(settings), hooks.drevon_timing);
    store_reached = false;
  }
  if (!sink)
    return fail("cannot connect to Drevon endpoint");
  std::shared_ptr<SpoolRoute> spool;
  if (spool_worker)
    spool = std::make_shared<SpoolRoute>(spool_worker, store_reached);

  // 3. Bind the loopback listener.
  auto acceptor = http::bind_listener(io.get_executor(), config->listen);
  if (!acceptor)
    return unexpected(std::move(acceptor).error());

  // 4. The router over the shared configuration and the receiver state.
  auto state = std::make_shared<const receiver::ReceiverState>(
      receiver::ReceiverState{*sink, config, spool});
  http::RouterPtr router =
      http::make_router(receiver::make_export_handlers(state),
                        http::RouterOptions{.max_request_bytes = config->max_request_bytes,
                                            .max_inflight_requests = config->max_inflight_requests,
                                            .request_deadline = hooks.request_deadline});

  // The OTLP/gRPC listener, when configured: the same handlers under the same permits.
  std::unique_ptr<otlp_grpc::Listener> grpc_listener;
  if (config->grpc_listen) {
    auto started = otlp_grpc::Listener::start(
        otlp_grpc::ListenerOptions{.listen = *config->grpc_listen,
                                   .max_request_bytes = config->max_request_bytes,
                                   .request_deadline = hooks.request_deadline,
                                   .loops = serve_options.connection_loops,
                                   .inflate = inflate_grpc_message},
        receiver::make_export_handlers(state), router);
    if (!started)
      return unexpected(std::move(started).error());
    grpc_listener = std::move(*started);
  }

  // 5. The shutdown channel.
  auto [shutdown_sender, shutdown_receiver] = host::make_shutdown_channel(io.get_executor());

  // 6. The host task, when configured.
  auto host_outcome = std::make_shared<TaskOutcome>();
  if (config->collect_host) {
    host::MetricBatchWriter write = host::write_to_store(*sink, spool);
    asio::co_spawn(asio::make_strand(io),
                   host::run_host_metrics(std::move(write), config, std::move(shutdown_receiver)),
                   [host_outcome](std::exception_ptr failure, Result<void> result) {
                     host_outcome->finished = true;
                     if (!failure)
                       host_outcome->result = std::move(result);
                   });
  } else {
    // Nobody listens: drop the receiving side so that setting the value is ignored.
    auto dropped = std::move(shutdown_receiver);
  }

  // The drainer, beside the requests (it takes no in-flight permit); stopped with the shutdown.
  // Should it end by a fault, the event is logged and it starts again after a pause.
  std::shared_ptr<DrainerStop> drainer_stop;
  std::function<void()> stop_drainer;
  if (spool) {
    drainer_stop = std::make_shared<DrainerStop>(asio::make_strand(io));
    DrainSettings drain;
    drain.how = receiver::span_log_writing(*config);
    asio::co_spawn(
        drainer_stop->strand,
        tarn::keep_running([sink = *sink, spool, drain] { return drain_spool(sink, spool, drain); },
                           [] { log::spool_drainer_failed(); }, kDrainerRestartPause),
        asio::bind_cancellation_slot(drainer_stop->signal.slot(), asio::detached));
    stop_drainer = [drainer_stop] {
      asio::post(drainer_stop->strand,
                 [drainer_stop] { drainer_stop->signal.emit(asio::cancellation_type::terminal); });
    };
  }

  // 7. Listening, with the signals already taken: from the event on, a signal starts the orderly
  // shutdown. The event names the address bound, which differs from the configured one when
  // that has port 0 (any free port).
  std::shared_ptr<ShutdownNews> news;
  if (signals) {
    news = std::make_shared<ShutdownNews>(io);
    signals->arm([&io, news] {
      asio::post(io, [news] {
        news->arrived = true;
        news->timer.cancel();
      });
    });
  }
  boost::system::error_code unknown;
  const asio::ip::tcp::endpoint bound = acceptor->local_endpoint(unknown);
  const std::string listen_address = socket_address_text(unknown ? config->listen : bound);
  if (grpc_listener) {
    log::listening(listen_address, socket_address_text(grpc_listener->local_endpoint()));
  } else {
    log::listening(listen_address);
  }

  // 8. Serve until the orderly shutdown has drained every connection (and every gRPC call). The
  // other loops may end once both listeners have drained: until then a handler may run there.
  int draining = grpc_listener ? 2 : 1;
  auto drained = [&draining, &keep_running] {
    if (--draining == 0) {
      for (auto& guard : keep_running)
        guard.reset();
    }
  };
  // The gRPC listener drains on a thread of its own, since its calls need the loops to end; the
  // first loop is kept running until it has drained. Begun at the signal, or when serving ended
  // otherwise. (Everything here runs on the first loop.)
  std::thread grpc_drain;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> grpc_keeps_io;
  if (grpc_listener)
    grpc_keeps_io.emplace(asio::make_work_guard(io));
  auto begin_grpc_drain = [&grpc_listener, &grpc_drain, &grpc_keeps_io, &io, &drained] {
    if (!grpc_listener || grpc_drain.joinable())
      return;
    grpc_drain = std::thread([&grpc_listener, &grpc_keeps_io, &io, &drained] {
      grpc_listener->shutdown();
      asio::post(io, [&grpc_keeps_io, &drained] {
        grpc_keeps_io.reset();
        drained();
      });
    });
  };
  auto serve_outcome = std::make_shared<TaskOutcome>();
  asio::co_spawn(asio::make_strand(io),
                 http::serve(std::move(*acceptor), router,
                             wait_for_shutdown_signal(news, std::move(shutdown_sender),
                                                      [&begin_grpc_drain, stop_drainer] {
                                                        if (stop_drainer)
                                                          stop_drainer();
                                                        begin_grpc_drain();
                                                      }),
                             std::move(serve_options)),
                 [serve_outcome, &drained, &begin_grpc_drain, stop_drainer](
                     std::exception_ptr failure, Result<void> result) {
                   serve_outcome->finished = true;
                   // Serving may also end without the signal (a serving error): the drainer stops
                   // too.
                   if (stop_drainer)
                     stop_drainer();
                   if (!failure)
                     serve_outcome->result = std::move(result);
                   begin_grpc_drain();
                   drained();
                 });

  std::vector<std::thread> workers;
  for (const auto& loop : loops)
    workers.emplace_back([&loop] { loop->run(); });
  io.run();
  if (grpc_drain.joinable())
    grpc_drain.join();
  for (auto& guard : keep_running)
    guard.reset();
  for (std::thread& worker : workers)
    worker.join();
  grpc_listener.reset();
  // The run is over: a signal from now on is taken and dropped, and the loop the news went to
  // is about to go.
  signals.reset();
  if (!serve_outcome->result)
    return fail("serving ended abnormally");
  if (!*serve_outcome->result)
    return std::move(*serve_outcome->result);

  // 9. The host task's end, read only now that serving is over.
  if (config->collect_host) {
    if (!host_outcome->finished || !host_outcome->result) {
      return fail("host task ended abnormally");
    }
    if (!*host_outcome->result)
      return std::move(*host_outcome->result);
  }
  return ok();
}

}  // namespace tarn
