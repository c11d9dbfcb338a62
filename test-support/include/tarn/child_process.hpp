// Programs that a test runs as child processes: run to their end with everything they wrote
// captured, or watched while they run (lines of their output read, signals sent, their end
// awaited). Every wait has a bound; a child still running when its object goes away is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tarn/unique_fd.hpp"

namespace tarn::testing {

// How a child's environment differs from the test's own.
struct ChildEnvironment {
  // "NAME=value" entries, each replacing the test's own NAME.
  std::vector<std::string> set;
  // The test's variables whose names begin with one of these are left out.
  std::vector<std::string> unset_prefixes;
};

class ChildProcess {
 public:
  // Starts `program` (a path, not searched for) with `args`. Standard input is /dev/null;
  // standard output and standard error are read through the methods below.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildEnvironment& environment = {});
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the program was started.
  bool started() const { return pid_ > 0; }
  // The process id (-1 when not started).
  pid_t pid() const { return pid_; }
  // Sends a signal to a child that has not been seen to end.
  void send_signal(int signal_number) const;

  // The next line (without its newline) of standard output or standard error, or nothing when
  // no whole line arrives within `limit` or the stream ended first.
  std::optional<std::string> read_out_line(std::chrono::milliseconds limit);
  std::optional<std::string> read_err_line(std::chrono::milliseconds limit);
  // Everything the stream delivers (after what was read already) until it ends or `limit`
  // passes.
  std::string drain_out(std::chrono::milliseconds limit);
  std::string drain_err(std::chrono::milliseconds limit);

  // The exit status (-1 when a signal ended the child), or nothing when it is still running
  // after `limit`. While waiting, whatever the child writes is kept for the methods above, so
  // that a child writing much never blocks on a full pipe.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Stream {
    UniqueFd fd;  // reset when the stream ended
    std::string buffer;
  };

  // Waits until `deadline` at most for output and reads what there is: false when the time
  // passed without anything read, or when both streams have ended.
  bool read_some(Clock::time_point deadline);
  std::optional<std::string> read_line(Stream& stream, std::chrono::milliseconds limit);
  std::string drain(Stream& stream, std::chrono::milliseconds limit);
  // Reaps the child when it has ended.
  bool reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
  Stream out_;
  Stream err_;
};

struct ProcessResult {
  // -1 when the program could not be started, was ended by a signal or ran out of time.
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `program` to its end, killing it after `limit`, and returns its exit status and what it
// wrote to standard output and standard error.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ChildEnvironment& environment = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarn::testing
