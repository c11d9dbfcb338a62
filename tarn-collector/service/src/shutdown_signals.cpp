#include "shutdown_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tarn {

std::unique_ptr<ShutdownSignals> ShutdownSignals::take() {
  std::unique_ptr<ShutdownSignals> signals(new ShutdownSignals());
  sigemptyset(&signals->set_);
  sigaddset(&signals->set_, SIGINT);
  sigaddset(&signals->set_, SIGTERM);
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &signals->set_, &before) != 0)
    return nullptr;
  try {
    signals->taker_ = std::thread([raw = signals.get()] { raw->take_signals(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  return signals;
}

ShutdownSignals::~ShutdownSignals() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes the taker, which sees that it is stopping. (A real signal arriving now wakes it the
  // same way and is dropped: the run is over.)
  pthread_kill(taker_.native_handle(), SIGTERM);
  taker_.join();
}

void ShutdownSignals::arm(std::function<void()> on_signal) {
  std::lock_guard lock(mutex_);
  on_signal_ = std::move(on_signal);
  armed_ = true;
}

void ShutdownSignals::take_signals() {
  for (;;) {
    siginfo_t info;
    const int number = sigwaitinfo(&set_, &info);
    if (number < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        return;
      if (!armed_) {
        // Not taken yet as far as anyone outside can tell: the default action ends the
        // process. The signal is raised again on this thread with the block lifted here only.
        std::signal(number, SIG_DFL);
        sigset_t just_this;
        sigemptyset(&just_this);
        sigaddset(&just_this, number);
        pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
        pthread_kill(pthread_self(), number);
        continue;  // not reached: the default action of SIGINT and SIGTERM ends the process
      }
      call = std::exchange(on_signal_, nullptr);
    }
    if (call)
      call();
  }
}

}  // namespace tarn
