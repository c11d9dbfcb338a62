/*
 * Starts the host task and the spool drainer as coroutines on the first loop and ties the
 * drainer's end to the shutdown. The host task's completion handler records how it ended in an
 * outcome shared with this object, which host_outcome turns into the run's result afterwards. The
 * drainer runs detached and leaves no outcome; when the shutdown begins, a cancellation is posted
 * to the strand it runs on.
 */
#include "background_tasks.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "tarn/drainer.hpp"
#include "tarn/log.hpp"
#include "tarn/receiver.hpp"

namespace tarn::service {
namespace {

namespace asio = boost::asio;

// The drainer's stop: a cancellation emitted on the drainer's own strand.
struct DrainerStop {
  explicit DrainerStop(asio::strand<asio::io_context::executor_type> on) : strand(std::move(on)) {}
  // A cancellation signal is not thread-safe, so the emit has to run on the same strand as the
  // drainer's coroutine.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

}  // namespace

BackgroundTasks::BackgroundTasks(const SharedConfig& config, const StoreAndSpool& store,
                                 EventLoops& loops, ShutdownCoordinator& shutdown,
                                 host::ShutdownReceiver host)
    : collect_host_(config->collect_host) {
  if (collect_host_) {
    asio::co_spawn(asio::make_strand(loops.first()),
                   host::run_host_metrics(host::write_to_store(store.sink, store.spool), config,
                                          std::move(host)),
                   [outcome = host_](std::exception_ptr failure, Result<void> result) {
                     outcome->finished = true;
                     // An exception leaves the result empty, which host_outcome reports as an
                     // abnormal end.
                     if (!failure)
                       outcome->result = std::move(result);
                   });
  }
  // The drainer, beside the requests (it takes no in-flight permit). Should it end by a fault,
  // the event is logged and it starts again after a pause.
  if (store.spool) {
    auto stop = std::make_shared<DrainerStop>(asio::make_strand(loops.first()));
    DrainSettings drain;
    drain.how = receiver::span_log_writing(*config);
    asio::co_spawn(stop->strand,
                   keep_running([sink = store.sink, spool = store.spool,
                                 drain] { return drain_spool(sink, spool, drain); },
                                [] { log::spool_drainer_failed(); }, kDrainerRestartPause),
                   asio::bind_cancellation_slot(stop->signal.slot(), asio::detached));
    // A slot does not keep its signal alive; the shared pointer in this callback does, for as long
    // as the callback is held.
    shutdown.on_begin([stop] {
      asio::post(stop->strand, [stop] { stop->signal.emit(asio::cancellation_type::terminal); });
    });
  }
}

Result<void> BackgroundTasks::host_outcome() {
  if (!collect_host_)
    return ok();
  // Also covers a loop that ended before the task did.
  if (!host_->finished || !host_->result)
    return fail("host task ended abnormally");
  return std::move(*host_->result);
}

}  // namespace tarn::service
