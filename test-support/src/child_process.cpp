/*
 * Starts a program with posix_spawn, its output going into two pipes, and lets a test read lines,
 * collect the rest, send signals and wait for the end. Reads go through read_some, which polls
 * both pipes together and appends to one buffer per stream, so waiting on one stream also empties
 * the other. wait_for_exit alternates short reads with a non-blocking waitpid; once the status is
 * stored, no more signals are sent. run_process combines these steps: start, wait, kill on
 * timeout, then drain.
 */
#include "tarn/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace tarn::testing {
namespace {

using std::chrono::milliseconds;

// The test's environment with the changes applied, as "NAME=value" entries.
std::vector<std::string> environment_with(const ChildEnvironment& changes) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    // Prefixes are matched against the name alone: "LC_" drops LC_ALL=C but keeps LANG=C. An empty
    // prefix matches every variable.
    const bool unset =
        std::any_of(changes.unset_prefixes.begin(), changes.unset_prefixes.end(),
                    [&](const std::string& prefix) { return name.starts_with(prefix); });
    // Whole names are compared, so setting PATH=/bin drops the inherited PATH but keeps
    // PATH_EXTRA.
    const bool replaced =
        std::any_of(changes.set.begin(), changes.set.end(),
                    [&](const std::string& entry) { return name_of(entry) == name; });
    if (!unset && !replaced)
      entries.emplace_back(*e);
  }
  // Added without the prefix check, so a variable can be set even though its prefix is unset.
  entries.insert(entries.end(), changes.set.begin(), changes.set.end());
  return entries;
}

// The result points into `texts`, which must stay alive and unchanged while the pointers are in
// use; the final null is the terminator posix_spawn expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildEnvironment& environment) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  out_.fd.reset(out[0]);
  err_.fd.reset(err[0]);
  // The parent's write ends must not outlive the constructor: while one is open here, reading
  // never reaches end of file.
  UniqueFd out_end(out[1]);
  UniqueFd err_end(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies on 1 and 2 without close-on-exec, while the original pipe descriptors
  // close when the program starts.
  posix_spawn_file_actions_adddup2(&actions, out_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_end.get(), 2);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> envp_text = environment_with(environment);
  std::vector<char*> argv = pointers_to(argv_text);
  std::vector<char*> envp = pointers_to(envp_text);
  // posix_spawn returns an error number, and pid_ is unspecified after a failure, so it is put
  // back to the -1 that started() tests for.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // After reaping, the system may give the pid to another process, so only an unreaped child is
  // signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
  }
}

void ChildProcess::send_signal(int signal_number) const {
  if (pid_ > 0 && !status_)
    ::kill(pid_, signal_number);
}

bool ChildProcess::read_some(Clock::time_point deadline) {
  Stream* streams[] = {&out_, &err_};
  pollfd polled[2];
  Stream* polled_streams[2];
  nfds_t count = 0;
  for (Stream* stream : streams) {
    // Ended streams are left out, which shifts the indexes: with standard output ended, standard
    // error is entry 0, and polled_streams leads back to it.
    if (stream->fd) {
      polled[count] = pollfd{stream->fd.get(), POLLIN, 0};
      polled_streams[count++] = stream;
    }
  }
  if (count == 0)
    return false;
  for (;;) {
    // Rounded up, so that 0.3 ms left polls for 1 ms instead of giving up early. Computed again
    // after EINTR, so signals do not extend the wait.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    const int ready = ::poll(polled, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    break;
  }
  for (nfds_t i = 0; i < count; ++i) {
    // A closed pipe can report POLLHUP without POLLIN, so any event leads to a read, which then
    // returns 0.
    if (polled[i].revents == 0)
      continue;
    Stream& stream = *polled_streams[i];
    char chunk[65536];
    const ssize_t n = ::read(stream.fd.get(), chunk, sizeof chunk);
    if (n > 0)
      stream.buffer.append(chunk, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      stream.fd.reset();  // ended
  }
  // True also when a stream merely reached its end; callers check the buffer and fd again.
  return true;
}

std::optional<std::string> ChildProcess::read_line(Stream& stream, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered text comes first: from "a\nb" this returns "a" without waiting and keeps "b".
    if (const std::size_t newline = stream.buffer.find('\n'); newline != std::string::npos) {
      std::string line = stream.buffer.substr(0, newline);
      stream.buffer.erase(0, newline + 1);
      return line;
    }
    // An unfinished last line stays in the buffer, where drain can still fetch it.
    if (!stream.fd || !read_some(deadline))
      return std::nullopt;
  }
}

std::string ChildProcess::drain(Stream& stream, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (stream.fd && read_some(deadline)) {
  }
  return std::exchange(stream.buffer, "");
}

std::optional<std::string> ChildProcess::read_out_line(milliseconds limit) {
  return read_line(out_, limit);
}

std::optional<std::string> ChildProcess::read_err_line(milliseconds limit) {
  return read_line(err_, limit);
}

std::string ChildProcess::drain_out(milliseconds limit) {
  return drain(out_, limit);
}

std::string ChildProcess::drain_err(milliseconds limit) {
  return drain(err_, limit);
}

bool ChildProcess::reap() {
  int raw = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_)
    return false;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return true;
}

std::optional<int> ChildProcess::wait_for_exit(milliseconds limit) {
  // A reaped child must not be waited for again, so the stored status is returned; without a child
  // it is empty.
  if (pid_ <= 0 || status_)
    return status_;
  const auto deadline = Clock::now() + limit;
  constexpr auto kSlice = milliseconds(5);
  while (!reap()) {
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    // Look for the end every few milliseconds, keeping the pipes drained meanwhile.
    const auto slice_end = std::min(deadline, now + kSlice);
    // read_some returns false at once when both streams have ended; the sleep then keeps the loop
    // from spinning until the child exits.
    if (!read_some(slice_end))
      std::this_thread::sleep_until(slice_end);
  }
  return status_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ChildEnvironment& environment, milliseconds limit) {
  ProcessResult result;
  ChildProcess child(program, args, environment);
  if (!child.started())
    return result;
  if (const std::optional<int> status = child.wait_for_exit(limit)) {
    result.exit_status = *status;
  } else {
    // The second wait reaps the killed child; its result is dropped, so exit_status stays -1.
    child.send_signal(SIGKILL);
    child.wait_for_exit(std::chrono::seconds(10));
  }
  // The child has ended: its pipes end too, unless a child of its own still holds them.
  result.out = child.drain_out(std::chrono::seconds(1));
  result.err = child.drain_err(std::chrono::seconds(1));
  return result;
}

}  // namespace tarn::testing
