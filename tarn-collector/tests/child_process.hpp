// A program started by a test and watched while it runs: its standard output and standard error
// are read line by line with time limits, signals can be sent, and it is killed if still running
// when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tarn::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `extra_env` entries ("NAME=value") are added to the
  // environment. Standard input is /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      envp.push_back(*e);
    for (const std::string& e : extra_env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_.fd = out[0];
    err_.fd = err[0];
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(10));
    }
    if (out_.fd >= 0)
      ::close(out_.fd);
    if (err_.fd >= 0)
      ::close(err_.fd);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send_signal(int signal_number) const {
    if (pid_ > 0 && !status_)
      ::kill(pid_, signal_number);
  }

  // The next line (without its newline) of standard output or standard error, or nothing when
  // none arrives within `limit` (or the stream ended).
  std::optional<std::string> read_out_line(std::chrono::milliseconds limit) {
    return read_line(out_, limit);
  }
  std::optional<std::string> read_err_line(std::chrono::milliseconds limit) {
    return read_line(err_, limit);
  }

  // Everything the stream still delivers until it ends or `limit` passes.
  std::string drain_out(std::chrono::milliseconds limit) { return drain(out_, limit); }
  std::string drain_err(std::chrono::milliseconds limit) { return drain(err_, limit); }

  // The exit status (-1 when killed by a signal), or nothing when still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    if (status_)
      return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
      }
      if (done < 0 && errno != EINTR)
        return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool ended = false;
  };

  static std::string drain(Stream& stream, std::chrono::milliseconds limit) {
    std::string all;
    while (auto line = read_line(stream, limit))
      all += *line + "\n";
    all += std::exchange(stream.buffer, "");
    return all;
  }

  static std::optional<std::string> read_line(Stream& stream, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const size_t newline = stream.buffer.find('\n'); newline != std::string::npos) {
        std::string line = stream.buffer.substr(0, newline);
        stream.buffer.erase(0, newline + 1);
        return line;
      }
      if (stream.ended || stream.fd < 0)
        return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd pfd{stream.fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        stream.ended = true;
        continue;
      }
      stream.buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  Stream out_;
  Stream err_;
};

}  // namespace tarn::testing
