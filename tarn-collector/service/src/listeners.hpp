// The run's listeners: OTLP/HTTP always, OTLP/gRPC with grpc_listen and the Prometheus scrape
// with prometheus_listen. The OTLP ones share one router (its in-flight permits) and one set of
// export handlers over the store and the spool; the scrape listener has a router of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "event_loops.hpp"
#include "shutdown_coordinator.hpp"
#include "store_and_spool.hpp"
#include "tarn/config.hpp"
#include "tarn/error.hpp"
#include "tarn/http.hpp"
#include "tarn/otlp_grpc.hpp"
#include "tarn/service.hpp"

namespace tarn::service {

class Listeners {
 public:
  // Binds every configured listener on loopback. The gRPC listener takes calls from now on;
  // their handlers run once the loops do.
  static Result<std::unique_ptr<Listeners>> open(const SharedConfig& config,
                                                 const StoreAndSpool& store, EventLoops& loops,
                                                 const ServiceHooks& hooks);

  // The listening event, with the addresses actually bound.
  void announce() const;

  // Serves the HTTP listeners on the first loop until the shutdown begins, then drains them;
  // the gRPC listener is drained by `shutdown`. Each listener is registered with `shutdown`, and
  // the OTLP listener's serving ending for another reason begins the shutdown too.
  Result<void> serve(ShutdownCoordinator& shutdown);

  // After the run: how serving ended (the OTLP listener's error first).
  Result<void> outcome();

  // The gRPC listener, stopped and gone (once the loops have ended).
  void close_grpc() { grpc_.reset(); }

 private:
  // How one serve ended; empty until it has (or when it ended by an exception).
  struct ServeOutcome {
    bool finished = false;
    std::optional<Result<void>> result;
  };

  Listeners(const SharedConfig& config, EventLoops& loops, const ServiceHooks& hooks)
      : config_(config), loops_(loops), hooks_(hooks) {}

  SharedConfig config_;
  EventLoops& loops_;
  ServiceHooks hooks_;
  std::optional<boost::asio::ip::tcp::acceptor> otlp_;
  std::optional<boost::asio::ip::tcp::acceptor> scrape_;
  std::string otlp_address_;
  std::optional<std::string> scrape_address_;
  http::RouterPtr router_;
  std::unique_ptr<otlp_grpc::Listener> grpc_;
  std::shared_ptr<ServeOutcome> otlp_outcome_ = std::make_shared<ServeOutcome>();
  std::shared_ptr<ServeOutcome> scrape_outcome_ = std::make_shared<ServeOutcome>();
};

}  // namespace tarn::service
