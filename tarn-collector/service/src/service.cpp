// The service run, in its parts: the event loops (event_loops.hpp), the store and the spool
// (store_and_spool.hpp), the listeners (listeners.hpp), the tasks beside them
// (background_tasks.hpp) and the orderly shutdown (shutdown_coordinator.hpp).
#include "tarn/service.hpp"

#include <memory>
#include <utility>

#include "background_tasks.hpp"
#include "event_loops.hpp"
#include "listeners.hpp"
#include "shutdown_coordinator.hpp"
#include "shutdown_signals.hpp"
#include "store_and_spool.hpp"
#include "tarn/host/host_task.hpp"

namespace tarn {

Result<void> run_service(const SharedConfig& config, ServiceHooks hooks) {
  // SIGINT and SIGTERM are taken first, before any thread starts: every thread of the run
  // inherits them blocked. Until the listening event they still end the process at once.
  std::unique_ptr<ShutdownSignals> signals = ShutdownSignals::take();

  // 1. The connection fields must not be empty.
  const ClientConfig& settings = config->drevon;
  if (settings.tenant.empty() || settings.bucket.empty() || settings.client_id.empty() ||
      settings.client_secret.empty()) {
    return fail("Drevon connection fields are required");
  }

  // The loops' threads start now, idle until connections come; the run leaves none behind.
  auto loops = service::EventLoops::start(service::EventLoops::per_core());
  if (!loops)
    return unexpected(std::move(loops).error());

  // 2. The spool (recovered first), then the store, before any listener exists.
  auto store =
      service::open_store_and_spool(*config, (*loops)->first().get_executor(), hooks.drevon_timing);
  if (!store)
    return unexpected(std::move(store).error());

  // 3. and 4. The listeners on loopback and their router.
  auto listeners = service::Listeners::open(config, *store, **loops, hooks);
  if (!listeners)
    return unexpected(std::move(listeners).error());

  // 5. and 6. The shutdown, and the host task and the drainer that it stops.
  auto [host_sender, host_receiver] = host::make_shutdown_channel((*loops)->first().get_executor());
  service::ShutdownCoordinator shutdown(**loops, std::move(host_sender));
  service::BackgroundTasks tasks(config, *store, **loops, shutdown, std::move(host_receiver));

  // 7. Listening, with the signals already taken: from the event on, a signal begins the orderly
  // shutdown. Without a thread to take them, the shutdown begins at once.
  if (signals)
    signals->arm(shutdown.news());
  (*listeners)->announce();

  // 8. Serve until the orderly shutdown has drained every listener.
  if (auto serving = (*listeners)->serve(shutdown); !serving) {
    signals.reset();  // before the shutdown its news would go to
    return serving;
  }
  if (!signals)
    shutdown.news()();
  (*loops)->run_first();
  shutdown.join();
  (*loops)->join();
  (*listeners)->close_grpc();
  // The run is over: a signal from now on is taken and dropped.
  signals.reset();
  if (auto served = (*listeners)->outcome(); !served)
    return served;

  // 9. The host task's end, read only now that serving is over.
  return tasks.host_outcome();
}

}  // namespace tarn
