// drevon-devstore: runs the Drevon development store until SIGINT or SIGTERM.
#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "drevon/devstore.hpp"

namespace {

using drevon::devstore::DevStore;
using drevon::devstore::Method;

// The COUNT defaults named here live in Fault::count for --fail and in parse_fault for --hang;
// text and code have to change together.
constexpr const char* kUsage =
    R"(usage: drevon-devstore --root DIR [options]

Runs a local Drevon store (CredentialService and ObjectService) for development and tests.
Prints "drevon-devstore listening on HOST:PORT" once ready; stops on SIGINT or SIGTERM.

  --listen HOST:PORT          address to serve (default 127.0.0.1:50051; port 0 picks one);
                              plaintext only on a numeric loopback address
  --root DIR                  where objects are stored (<root>/<tenant>/<bucket>/<key>)
  --client-id ID              the one accepted client id (default tarn-dev)
  --client-secret-file PATH   file holding the client secret (one trailing newline is
                              ignored); else the environment variable
                              DREVON_DEVSTORE_CLIENT_SECRET
  --token-lifetime SECONDS    lifetime of issued bearer tokens (default 3600)
  --tls-cert PEM --tls-key PEM
                              serve TLS with this certificate chain and private key
  --fail METHOD:CODE[:COUNT]  fail COUNT (default 1, or "always") calls of METHOD with the
                              gRPC code CODE (name or number)
  --delay METHOD:MILLISECONDS hold every call of METHOD this long
  --hang METHOD[:COUNT]       hold COUNT (default always) calls of METHOD until the client
                              gives up
  --log-calls                 write one line per finished call to standard error
  --no-fsync                  FOR BENCHMARKS ONLY: answer writes without fsync, so that the
                              disk does not bound a benchmark; objects are not durable
  --help                      this text

METHOD is ExchangeClientCredentials, BulkWrite, StartPut, Put or PutEnd.
)";

// One parsed fault option, kept until the store exists to receive it. Fail uses code and count,
// Hang uses count, Delay uses delay; the other fields keep their defaults.
struct Fault {
  enum class Kind { Fail, Delay, Hang } kind;
  Method method;
  grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  int count = 1;
  std::chrono::milliseconds delay{0};
};

// Returns 2, the exit status for a bad command line, so that main can return the call directly.
// Failures to set up signals or start the store exit with 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "drevon-devstore: %s (see --help)\n", message.c_str());
  return 2;
}

// Yields at least one part even for empty text, so a caller may read parts[0] unchecked, and keeps
// empty parts. The parts point into text and are valid only while its characters live.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    // For the last part at is npos, so at - start exceeds what is left and substr cuts it at the
    // end of text. "Put:5" gives "Put", then "5" from start 4.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

template <class Int>
bool parse_number(std::string_view text, Int& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be the number: for "12x" from_chars stops at the x and the result is
  // false, although out already holds 12. A value that does not fit Int is refused too.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool parse_count(std::string_view text, int& count) {
  if (text == "always") {
    count = DevStore::kAlways;
    return true;
  }
  // A negative number is refused because a fault counter below zero never runs out; endless use
  // has to be spelled "always". Zero is accepted.
  return parse_number(text, count) && count >= 0;
}

// The first part names the method and the kind decides what may follow. As Fail,
// "BulkWrite:UNAVAILABLE:3" gives count 3; as Delay, "Put:250" gives 250 ms. Missing or surplus
// parts give nullopt.
std::optional<Fault> parse_fault(Fault::Kind kind, std::string_view text) {
  auto parts = split(text, ':');
  auto method = drevon::devstore::parse_method(parts[0]);
  if (!method)
    return std::nullopt;
  Fault fault{kind, *method};
  switch (kind) {
    case Fault::Kind::Fail: {
      if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
      auto code = drevon::devstore::parse_status_code(parts[1]);
      // OK is refused because an injected status of OK would not fail the call.
      if (!code || *code == grpc::StatusCode::OK)
        return std::nullopt;
      fault.code = *code;
      if (parts.size() == 3 && !parse_count(parts[2], fault.count))
        return std::nullopt;
      return fault;
    }
    case Fault::Kind::Delay: {
      long long ms = 0;
      if (parts.size() != 2 || !parse_number(parts[1], ms) || ms < 0)
        return std::nullopt;
      fault.delay = std::chrono::milliseconds(ms);
      return fault;
    }
    case Fault::Kind::Hang:
      // A hang without a count goes on for every call, unlike a failure, which keeps the default
      // of 1.
      fault.count = DevStore::kAlways;
      if (parts.size() > 2 || (parts.size() == 2 && !parse_count(parts[1], fault.count)))
        return std::nullopt;
      return fault;
  }
  return std::nullopt;
}

// Binary mode keeps the bytes as they are, so trimming is left to the caller. An empty file gives
// an empty string; nullopt means that opening or reading failed.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad())
    return std::nullopt;
  return content.str();
}

// Read end and write end of the pipe from the signal handler to main. It is global because a
// handler gets no context argument, and it must be open before the handlers are installed.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char byte = 1;
  // The handler may interrupt a thread between a system call and its look at errno, so errno is
  // put back. Work here is limited to async-signal-safe calls such as write; stdio and locks are
  // not.
  const int saved = errno;
  [[maybe_unused]] ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  // Silences the libraries' own logging before the store starts, so that it does not mix with this
  // program's messages on standard error.
  gpr_set_log_function([](gpr_log_func_args*) {});
  google::protobuf::SetLogHandler(nullptr);

  drevon::devstore::Options options;
  options.record_capacity = 0;  // a long-running store keeps no record of what it received
  std::optional<std::string> secret_file;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::vector<Fault> faults;
  bool log_calls = false;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. A value may itself begin with dashes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size())
        return std::nullopt;
      return std::string(args[++i]);
    };
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--log-calls") {
      log_calls = true;
      continue;
    }
    if (arg == "--no-fsync") {
      options.fsync = false;
      continue;
    }
    // Tested before a value is fetched, so the refusal comes with or without one. Command-line
    // arguments can be seen by other users in a process listing.
    if (arg == "--client-secret")
      return usage_error(
          "the client secret is never taken from the command line; use "
          "--client-secret-file or DREVON_DEVSTORE_CLIENT_SECRET");
    // From here on each known option takes a value. An unknown option at the end of the line is
    // therefore reported just below, one with an argument after it by the final else.
    auto v = value();
    if (!v)
      return usage_error("unknown option or missing value: " + std::string(arg));
    if (arg == "--listen") {
      options.listen_address = *v;
    } else if (arg == "--root") {
      options.root = *v;
    } else if (arg == "--client-id") {
      options.client_id = *v;
    } else if (arg == "--client-secret-file") {
      secret_file = *v;
    } else if (arg == "--token-lifetime") {
      if (!parse_number(std::string_view(*v), options.token_lifetime_seconds))
        return usage_error("--token-lifetime takes a number of seconds");
    } else if (arg == "--tls-cert") {
      tls_cert = *v;
    } else if (arg == "--tls-key") {
      tls_key = *v;
    } else if (arg == "--fail" || arg == "--delay" || arg == "--hang") {
      const Fault::Kind kind = arg == "--fail"    ? Fault::Kind::Fail
                               : arg == "--delay" ? Fault::Kind::Delay
                                                  : Fault::Kind::Hang;
      auto fault = parse_fault(kind, *v);
      if (!fault)
        return usage_error("malformed " + std::string(arg) + " value: " + *v);
      faults.push_back(*fault);
    } else {
      return usage_error("unknown option: " + std::string(arg));
    }
  }

  if (options.root.empty())
    return usage_error("--root is required");
  // The file wins over the environment variable, and an unreadable file is an error, not a reason
  // to fall back.
  if (secret_file) {
    auto secret = read_whole_file(*secret_file);
    if (!secret)
      return usage_error("cannot read the client secret file");
    // The newline goes first so that a carriage return before it is found next: "abc\r\n" becomes
    // "abc", while "abc\n\n" keeps one newline.
    if (secret->ends_with("\n"))
      secret->pop_back();
    if (secret->ends_with("\r"))
      secret->pop_back();
    options.client_secret = std::move(*secret);
  } else if (const char* env = std::getenv("DREVON_DEVSTORE_CLIENT_SECRET"); env != nullptr) {
    options.client_secret = env;
  }
  // Also catches an empty secret file, a file with just a newline and a variable set to nothing.
  if (options.client_secret.empty())
    return usage_error(
        "no client secret: use --client-secret-file or "
        "DREVON_DEVSTORE_CLIENT_SECRET");
  // After this check tls_key can be dereferenced whenever tls_cert is set.
  if (tls_cert.has_value() != tls_key.has_value())
    return usage_error("--tls-cert and --tls-key go together");
  if (tls_cert) {
    auto cert = read_whole_file(*tls_cert);
    auto key = read_whole_file(*tls_key);
    if (!cert || !key)
      return usage_error("cannot read the TLS certificate or key");
    options.tls = drevon::devstore::TlsOptions{std::move(*cert), std::move(*key)};
  }
  if (log_calls) {
    options.on_call_end = [](Method method, grpc::StatusCode code) {
      // The name is printed by length, so it need not end in a NUL.
      std::fprintf(stderr, "drevon-devstore: %.*s ended with status %d\n",
                   static_cast<int>(drevon::devstore::method_name(method).size()),
                   drevon::devstore::method_name(method).data(), static_cast<int>(code));
    };
  }

  // gRPC starts threads of its own before main, so the signals cannot be masked for sigwait;
  // a handler passes them to the main thread through a pipe instead.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "drevon-devstore: cannot create the signal pipe\n");
    return 1;
  }
  // The zeroed flags leave out SA_RESTART, so a signal taken by the main thread may interrupt its
  // read with EINTR.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    std::fprintf(stderr, "drevon-devstore: cannot handle signals\n");
    return 1;
  }

  // The handlers are in place by now: a signal during startup leaves its byte in the pipe, and the
  // read below then returns at once.
  auto store = DevStore::start(std::move(options));
  if (!store) {
    std::fprintf(stderr, "drevon-devstore: cannot start: %s\n", store.error().text().c_str());
    return 1;
  }
  // The faults are set before the ready line is printed, so a client that waits for that line
  // meets them from its first call.
  for (const Fault& fault : faults) {
    switch (fault.kind) {
      case Fault::Kind::Fail:
        (*store)->fail_next(fault.method, fault.count, fault.code);
        break;
      case Fault::Kind::Delay:
        (*store)->set_delay(fault.method, fault.delay);
        break;
      case Fault::Kind::Hang:
        (*store)->hang(fault.method, fault.count);
        break;
    }
  }

  std::printf("drevon-devstore listening on %s\n", (*store)->address().c_str());
  // Standard output is fully buffered when it is a pipe; without the flush a waiting parent
  // process would not see the line.
  std::fflush(stdout);

  char received = 0;
  // Blocks until a handler has written its byte. After EINTR the loop reads again and finds that
  // byte; another error ends the wait as well, and the store shuts down.
  while (::read(stop_pipe[0], &received, 1) < 0 && errno == EINTR) {
  }
  (*store)->shutdown();
  std::fprintf(stderr, "drevon-devstore: stopped\n");
  return 0;
}
