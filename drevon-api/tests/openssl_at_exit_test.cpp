// A thread that ends its TLS work after the exit handlers have run: what grpc's unjoined threads
// do at exit. Each case runs in a fresh process (a threadsafe death test re-runs this executable),
// so that the process's first OpenSSL initialisation is the one under test.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "drevon/openssl_at_exit.hpp"

namespace {

constexpr const char* kDefaultExitEnv = "DREVON_TEST_OPENSSL_DEFAULT_EXIT";

// As in the libraries that open TLS channels; the control case keeps OpenSSL's default instead.
[[maybe_unused]] const bool openssl_tables_left_at_exit =
    std::getenv(kDefaultExitEnv) == nullptr && drevon::leave_openssl_tables_at_exit();

std::mutex mutex;
std::condition_variable changed;
bool worker_has_error_state = false;
bool process_exiting = false;
std::thread worker;

void end_the_worker() {
  {
    std::lock_guard lock(mutex);
    process_exiting = true;
  }
  changed.notify_all();
  worker.join();
}

[[noreturn]] void exit_with_a_thread_that_outlives_the_exit_handlers() {
  // Registered before OpenSSL's own handler, so it runs after it.
  std::atexit(end_the_worker);
  OPENSSL_init_crypto(0, nullptr);  // as grpc does on first use
  worker = std::thread([] {
    ERR_clear_error();  // gives the thread its error state
    std::unique_lock lock(mutex);
    worker_has_error_state = true;
    changed.notify_all();
    changed.wait(lock, [] { return process_exiting; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return worker_has_error_state; });
  }
  std::exit(0);
}

constexpr bool kLeaksAreChecked =
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

TEST(OpensslAtExit, AThreadEndingAfterTheExitHandlersLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_a_thread_that_outlives_the_exit_handlers(), testing::ExitedWithCode(0), "");
}

// Shows that the case above can fail: with OpenSSL's default exit handler the thread's error
// state is lost, which only the leak checker sees.
TEST(OpensslAtExit, WithTheDefaultExitHandlerTheThreadsErrorStateLeaks) {
  if (!kLeaksAreChecked)
    GTEST_SKIP() << "only a leak-checking build sees the lost error state";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv(kDefaultExitEnv, "1", 1);
  EXPECT_EXIT(
      exit_with_a_thread_that_outlives_the_exit_handlers(),
      [](int status) { return !testing::ExitedWithCode(0)(status); },
      "LeakSanitizer: detected memory leaks");
  unsetenv(kDefaultExitEnv);
}

}  // namespace
