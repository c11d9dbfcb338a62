// The drevon-devstore executable, run as a child process.
#include <signal.h>

#include "devstore_fixture.hpp"
#include "tarn/child_process.hpp"

namespace drevon::devstore::testing {
namespace {

using std::chrono::milliseconds;
using tarn::testing::ChildEnvironment;
using tarn::testing::ChildProcess;

// The store's own variables of the test's environment never reach it; `set` entries do.
std::unique_ptr<ChildProcess> spawn(std::vector<std::string> args, std::vector<std::string> set) {
  return std::make_unique<ChildProcess>(DEVSTORE_EXECUTABLE, args,
                                        ChildEnvironment{std::move(set), {"DREVON_DEVSTORE_"}});
}

// Runs one child per start() and ends it with stop(), which also hands back what it wrote to
// standard error. The address comes from the ready line, so a test can connect as soon as start()
// returns.
class ExecutableTest : public ::testing::Test {
 protected:
  // Starts the store and returns its address from the ready line ("" on failure).
  std::string start(std::vector<std::string> args,
                    std::vector<std::string> env = {"DREVON_DEVSTORE_CLIENT_SECRET=env-secret"}) {
    // Added after the test's own options. Port 0 lets the system choose, so tests running side by
    // side do not collide.
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--root", (dir_ / "root").string(),
                             "--client-id", "cli"});
    child_ = spawn(args, env);
    EXPECT_TRUE(child_->started());
    // A child that prints nothing in ten seconds gives an empty line, which fails the prefix check
    // below.
    const std::string line = child_->read_out_line(milliseconds(10000)).value_or("");
    const std::string prefix = "drevon-devstore listening on ";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (!line.starts_with(prefix))
      return "";
    return line.substr(prefix.size());
  }

  // Sends `signal`, then the exit status (nothing when the store did not end) and standard
  // error.
  std::pair<std::optional<int>, std::string> stop(int signal = SIGTERM) {
    child_->send_signal(signal);
    const std::optional<int> status = child_->wait_for_exit(milliseconds(10000));
    // Must come before the reset, since the child object is what the output is read through.
    std::string err = child_->drain_err(milliseconds(1000));
    child_.reset();
    return {status, err};
  }

  tarn::testing::TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

// Opens a channel of its own for each call, so the calls share no state on the client's side.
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
  // The count of 2 makes the first two exchanges fail although their credentials are right, and
  // the third goes through.
  const std::string address = start({"--fail", "ExchangeClientCredentials:UNAVAILABLE:2",
                                     "--token-lifetime", "77", "--log-calls"});
  ASSERT_FALSE(address.empty());
  v1::AccessToken answer;
  EXPECT_EQ(exchange(address, "cli", "env-secret", &answer).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(exchange(address, "cli", "env-secret", &answer).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(exchange(address, "cli", "env-secret", &answer).ok());
  // The announced lifetime is the one given on the command line.
  EXPECT_EQ(answer.expires_in_seconds(), 77u);
  EXPECT_EQ(exchange(address, "cli", "wrong", &answer).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  auto [status, err] = stop(SIGTERM);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.find("env-secret"), std::string::npos) << err;
  // `answer` must still hold the token from the third exchange: an empty string would be found in
  // any text and fail this check.
  EXPECT_EQ(err.find(answer.access_token()), std::string::npos) << err;
  // 14 is the number of UNAVAILABLE in gRPC, so the log must show the injected failures while
  // keeping the secret and token out.
  EXPECT_NE(err.find("ExchangeClientCredentials ended with status 14"), std::string::npos) << err;
}

TEST_F(ExecutableTest, ReadsTheSecretFromAFileAndStopsOnSigint) {
  // The file ends in a newline that is not part of the secret, as the exchange with "file-secret"
  // below shows.
  ASSERT_TRUE(tarn::testing::write_file(dir_ / "secret", "file-secret\n"));
  // The file and the variable are both set, and the file must win. BulkWrite and PutEnd are never
  // called here, so their two options are only tested for being accepted.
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
  auto stub =
      v1::ObjectService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + answer.access_token());
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("a/b.json", "{\"x\":1}");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(stub->BulkWrite(&context, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 1);
  EXPECT_TRUE(response.outcomes(0).has_receipt());
  // Tenant, bucket and each segment of the key become path parts under the root, so "a/b.json"
  // lies in directory "a".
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
  // Cases that are not about the secret set the variable, so that a missing secret is not what
  // gets refused.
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
    SCOPED_TRACE(c.name);
    // Uses spawn directly, because start() would add valid options of its own and wait for a ready
    // line.
    const auto child = spawn(c.args, c.env);
    ASSERT_TRUE(child->started());
    const std::optional<int> status = child->wait_for_exit(milliseconds(10000));
    // No value means the child was still running after ten seconds, that is, it took the bad
    // options and began to serve.
    ASSERT_TRUE(status.has_value());
    EXPECT_GT(*status, 0);  // an exit status of its own, not a signal
    // Standard output is where the ready line would appear, so it must stay empty; the complaint
    // belongs on standard error.
    EXPECT_TRUE(child->drain_out(milliseconds(100)).empty());
    const std::string err = child->drain_err(milliseconds(1000));
    EXPECT_TRUE(err.starts_with("drevon-devstore: ")) << err;
  }
}

TEST_F(ExecutableTest, ServesTls) {
  auto pki = tarn::testing::make_test_pki(dir_.path());
  ASSERT_TRUE(pki);
  const std::string address =
      start({"--tls-cert", pki->server_cert.string(), "--tls-key", pki->server_key.string()});
  ASSERT_FALSE(address.empty());
  grpc::SslCredentialsOptions ssl;
  // The client trusts only the test's own authority, so the call succeeds only if the child
  // presents the certificate it was given.
  ssl.pem_root_certs = pki->ca_cert_pem;
  // The stub keeps its channel, and with it the connection, alive until the test ends.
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
  // stop() by itself would allow ten seconds for the exit, so this tighter bound is what catches a
  // shutdown that waits for the idle client.
  EXPECT_LT(std::chrono::steady_clock::now() - start_of_stop, std::chrono::seconds(1));
}

}  // namespace
}  // namespace drevon::devstore::testing
