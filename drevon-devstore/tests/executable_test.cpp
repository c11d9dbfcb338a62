// The drevon-devstore executable, run as a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "devstore_fixture.hpp"

extern char** environ;

namespace drevon::devstore::testing {
namespace {

using std::chrono::milliseconds;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

Child spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  args.insert(args.begin(), DEVSTORE_EXECUTABLE);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DREVON_DEVSTORE_", 16) != 0)
      env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, DEVSTORE_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()) !=
      0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Everything readable from `fd` until end of file or `timeout`, or the first line when
// `one_line` is set.
std::string read_from(int fd, milliseconds timeout, bool one_line) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    char c[512];
    ssize_t n = ::read(fd, c, one_line ? 1 : sizeof c);
    if (n <= 0)
      break;
    text.append(c, static_cast<std::size_t>(n));
    if (one_line && text.back() == '\n')
      break;
  }
  return text;
}

// Waits for the child's end; its exit status, or -1 when it did not end in `timeout`.
int wait_exit(pid_t pid, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class ExecutableTest : public ::testing::Test {
 protected:
  // Starts the store and returns its address from the ready line ("" on failure).
  std::string start(std::vector<std::string> args,
                    std::vector<std::string> env = {"DREVON_DEVSTORE_CLIENT_SECRET=env-secret"}) {
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--root", (dir_ / "root").string(),
                             "--client-id", "cli"});
    child_ = spawn(args, env);
    EXPECT_GT(child_.pid, 0);
    const std::string line = read_from(child_.out, milliseconds(10000), true);
    const std::string prefix = "drevon-devstore listening on ";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (!line.starts_with(prefix) || line.back() != '\n')
      return "";
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }

  // Sends `signal`, then the exit status and standard error.
  std::pair<int, std::string> stop(int signal = SIGTERM) {
    ::kill(child_.pid, signal);
    const int status = wait_exit(child_.pid, milliseconds(10000));
    std::string err = read_from(child_.err, milliseconds(1000), false);
    ::close(child_.out);
    ::close(child_.err);
    child_ = {};
    return {status, err};
  }

  void TearDown() override {
    if (child_.pid > 0)
      stop(SIGKILL);
  }

  tarn::testing::TempDir dir_;
  Child child_;
};

grpc::Status exchange(const std::string& address, const std::string& id, const std::string& secret,
                      v1::AccessToken* answer) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = v1::CredentialService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(id);
  request.set_client_secret(secret);
  return stub->ExchangeClientCredentials(&context, request, answer);
}

TEST_F(ExecutableTest, ServesOnAPickedPortAppliesFaultsAndStopsCleanly) {
  const std::string address = start({"--fail", "ExchangeClientCredentials:UNAVAILABLE:2",
                                     "--token-lifetime", "77", "--log-calls"});
  ASSERT_FALSE(address.empty());
  v1::AccessToken answer;
  EXPECT_EQ(exchange(address, "cli", "env-secret", &answer).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(exchange(address, "cli", "env-secret", &answer).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(exchange(address, "cli", "env-secret", &answer).ok());
  EXPECT_EQ(answer.expires_in_seconds(), 77u);
  EXPECT_EQ(exchange(address, "cli", "wrong", &answer).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  for (int signal : {SIGTERM}) {
    auto [status, err] = stop(signal);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err.find("env-secret"), std::string::npos) << err;
    EXPECT_EQ(err.find(answer.access_token()), std::string::npos) << err;
    EXPECT_NE(err.find("ExchangeClientCredentials ended with status 14"), std::string::npos) << err;
  }
}

TEST_F(ExecutableTest, ReadsTheSecretFromAFileAndStopsOnSigint) {
  ASSERT_TRUE(tarn::testing::write_file(dir_ / "secret", "file-secret\n"));
  const std::string address = start({"--client-secret-file", (dir_ / "secret").string(), "--delay",
                                     "BulkWrite:10", "--hang", "PutEnd:1"},
                                    {"DREVON_DEVSTORE_CLIENT_SECRET=env-secret"});
  ASSERT_FALSE(address.empty());
  v1::AccessToken answer;
  EXPECT_TRUE(exchange(address, "cli", "file-secret", &answer).ok());
  EXPECT_FALSE(exchange(address, "cli", "env-secret", &answer).ok());
  EXPECT_EQ(stop(SIGINT).first, 0);
}

TEST_F(ExecutableTest, StoresObjectsWithoutFsyncForBenchmarks) {
  const std::string address = start({"--no-fsync"});
  ASSERT_FALSE(address.empty());
  v1::AccessToken answer;
  ASSERT_TRUE(exchange(address, "cli", "env-secret", &answer).ok());
  auto stub = v1::ObjectService::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + answer.access_token());
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("a/b.json", "{\"x\":1}");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(stub->BulkWrite(&context, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 1);
  EXPECT_TRUE(response.outcomes(0).has_receipt());
  auto stored = tarn::testing::read_file(dir_ / "root" / kTenant / kBucket / "a" / "b.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "{\"x\":1}");
  EXPECT_EQ(stop().first, 0);
}

TEST_F(ExecutableTest, RefusesBadCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::string root = (dir_ / "root").string();
  const Case cases[] = {
      {"secret on the command line", {"--root", root, "--client-secret", "x"}, {}},
      {"no secret", {"--root", root}, {}},
      {"no root", {}, {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
      {"unknown option", {"--root", root, "--bogus", "1"}, {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
      {"bad fail method",
       {"--root", root, "--fail", "Bulk:UNAVAILABLE"},
       {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
      {"bad fail code",
       {"--root", root, "--fail", "BulkWrite:SLOW"},
       {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
      {"bad delay", {"--root", root, "--delay", "Put:-1"}, {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
      {"TLS key without cert",
       {"--root", root, "--tls-key", root},
       {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
      {"plaintext on all addresses",
       {"--root", root, "--listen", "0.0.0.0:0"},
       {"DREVON_DEVSTORE_CLIENT_SECRET=x"}},
  };
  for (const Case& c : cases) {
    Child child = spawn(c.args, c.env);
    ASSERT_GT(child.pid, 0);
    const int status = wait_exit(child.pid, milliseconds(10000));
    EXPECT_NE(status, 0) << c.name;
    EXPECT_NE(status, -1) << c.name;
    EXPECT_TRUE(read_from(child.out, milliseconds(100), false).empty()) << c.name;
    const std::string err = read_from(child.err, milliseconds(1000), false);
    EXPECT_TRUE(err.starts_with("drevon-devstore: ")) << c.name << ": " << err;
    ::close(child.out);
    ::close(child.err);
  }
}

TEST_F(ExecutableTest, ServesTls) {
  auto pki = tarn::testing::make_test_pki(dir_.path());
  ASSERT_TRUE(pki);
  const std::string address =
      start({"--tls-cert", pki->server_cert.string(), "--tls-key", pki->server_key.string()});
  ASSERT_FALSE(address.empty());
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki->ca_cert_pem;
  auto stub =
      v1::CredentialService::NewStub(grpc::CreateChannel(address, grpc::SslCredentials(ssl)));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::ExchangeClientCredentialsRequest request;
  request.set_client_id("cli");
  request.set_client_secret("env-secret");
  v1::AccessToken answer;
  EXPECT_TRUE(stub->ExchangeClientCredentials(&context, request, &answer).ok());
  // The client's connection stays open: stopping does not wait for it to go.
  const auto start_of_stop = std::chrono::steady_clock::now();
  EXPECT_EQ(stop().first, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start_of_stop, std::chrono::seconds(1));
}

}  // namespace
}  // namespace drevon::devstore::testing
