// The run's tasks beside the listeners, on the first loop: the host task (with collect_host) and
// the drainer of the spool (with spool_dir). Both stop with the shutdown: the host task when it
// is told, the drainer by cancellation.
#pragma once

#include <memory>
#include <optional>

#include "event_loops.hpp"
#include "shutdown_coordinator.hpp"
#include "store_and_spool.hpp"
#include "tarn/config.hpp"
#include "tarn/error.hpp"
#include "tarn/host/host_task.hpp"

namespace tarn::service {

class BackgroundTasks {
 public:
  // Starts the tasks the configuration asks for; the drainer's stop is registered with
  // `shutdown`, and `host` is the receiving side of what `shutdown` tells the host task.
  BackgroundTasks(const SharedConfig& config, const StoreAndSpool& store, EventLoops& loops,
                  ShutdownCoordinator& shutdown, host::ShutdownReceiver host);

  // After the run: how the host task ended (success without the host task).
  Result<void> host_outcome();

 private:
  struct Outcome {
    bool finished = false;
    std::optional<Result<void>> result;  // empty when the task ended abnormally
  };

  bool collect_host_;
  std::shared_ptr<Outcome> host_ = std::make_shared<Outcome>();
};

}  // namespace tarn::service
