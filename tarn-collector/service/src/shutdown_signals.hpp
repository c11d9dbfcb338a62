// SIGINT and SIGTERM, taken by one thread of their own.
//
// `ShutdownSignals::take` blocks both signals in the calling thread, so in every thread started
// after it (the runtime's, the spool's and the store client's included, which inherit the mask),
// and starts a thread that takes them with sigwaitinfo. No handler ever runs on a thread of the
// runtime or of a library: a signal is a value read by one thread, whatever the others are
// blocked in.
//
// Until `arm`, a signal ends the process by its default action, at once, as it would if the
// collector had not taken it. From `arm` on, the first signal calls the callback (once; later
// signals are taken and dropped). After the object is gone, both stay blocked in the thread that
// took them: a late signal changes nothing.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarn {

class ShutdownSignals {
 public:
  // Null when the taking thread cannot be started; the signals are then left as they were.
  static std::unique_ptr<ShutdownSignals> take();

  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();

  // From now on, the first signal calls `on_signal` on the taking thread: it must only hand the
  // news over (post it to a runtime). A signal taken before this call has already ended the
  // process.
  void arm(std::function<void()> on_signal);

 private:
  ShutdownSignals() = default;
  void take_signals();

  sigset_t set_{};
  std::mutex mutex_;
  std::function<void()> on_signal_;  // set by arm; emptied once called
  bool armed_ = false;
  bool stopping_ = false;
  std::thread taker_;
};

}  // namespace tarn
