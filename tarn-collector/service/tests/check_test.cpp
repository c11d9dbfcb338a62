// The check modes of the built binary: --check-config on good and bad files, --check-store
// against a development store in this process. Whatever happens, the client secret is never
// printed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drevon/devstore.hpp"
#include "loopback.hpp"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using drevon::devstore::DevStore;
using drevon::devstore::Method;
using testing::LoopbackSocket;

// The path is a macro set by the build, so these tests run the finished executable as a separate
// process and see only its exit status and its two output streams.
const std::string kBinary = TARN_COLLECTOR_BINARY;
constexpr std::string_view kSecret = "check-test-Secret-91b2e";
// One message for three different mistakes below: a host name instead of a numeric address, a
// scheme other than http or https, and no scheme at all.
const std::string kHttpsRule =
    "drevon.endpoint: Drevon credentials and bearer tokens require HTTPS; plaintext HTTP is "
    "allowed only for a numeric loopback address";

// What a finished run left behind. An empty `status` compares unequal to every number, so a run
// that gave no exit status fails the status checks without a test of its own.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the binary to its end. Its output never holds the client secret, whatever the outcome.
Outcome run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  testing::ChildProcess child(kBinary, args, testing::ChildEnvironment{.set = env});
  Outcome outcome;
  outcome.status = child.wait_for_exit(60s);
  outcome.out = child.drain_out(1s);
  outcome.err = child.drain_err(1s);
  // The check sits here so that a case added to any test of this file is covered without asking
  // for it. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns one.
  EXPECT_EQ(outcome.out.find(kSecret), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err.find(kSecret), std::string::npos) << outcome.err;
  return outcome;
}

// The parts of a configuration file a case changes.
struct Document {
  // In TOML a key after a table header belongs to that table, so top-level keys must come before
  // `[drevon]`.
  std::string top_level;  // lines before [drevon]
  // A numeric loopback address, which the plaintext rule admits, so a case that changes another
  // key does not fail on the endpoint first.
  std::string endpoint = "http://127.0.0.1:1";
  std::string tenant = "t1";
  std::string secret = std::string(kSecret);
  std::string collector_id = "check-test";
};

std::string text_of(const Document& d) {
  return "collector_id = \"" + d.collector_id + "\"\n" + d.top_level + "\n[drevon]\nendpoint = \"" +
         d.endpoint + "\"\ntenant = \"" + d.tenant + "\"\nclient_id = \"tarn-test\"\n" +
         "client_secret = \"" + d.secret + "\"\n";
}

// Each test gets a fresh fixture, so its own directory and its own file numbering. The store runs
// only in tests that call `start_store`, which is why it is not started in SetUp.
class CheckTest : public ::testing::Test {
 protected:
  // Starts the development store (TLS with `tls`) with the test's client secret.
  void start_store(std::optional<drevon::devstore::TlsOptions> tls = std::nullopt) {
    drevon::devstore::Options options;
    // Port 0 lets the system choose a free port; `store_target` reads the chosen one back.
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "objects";
    options.client_id = "tarn-test";
    options.client_secret = std::string(kSecret);
    options.tls = std::move(tls);
    auto store = DevStore::start(std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }
  // Needs a running store: `store_` is dereferenced without a check.
  std::string store_target() const { return "127.0.0.1:" + std::to_string(store_->port()); }

  // Writes a configuration file with permission bits `mode`; returns its path.
  std::string write(const std::string& text, mode_t mode = 0600) {
    // The counter keeps the names apart (collector-1.toml, collector-2.toml), since a case table
    // writes all its files before the first of them is checked.
    const auto path = dir_ / ("collector-" + std::to_string(++files_) + ".toml");
    EXPECT_TRUE(testing::write_file(path, text, mode));
    return path.string();
  }

  // Declared before `store_`, so it is destroyed after it: the store keeps its objects under this
  // directory and must be gone before the directory is.
  testing::TempDir dir_;
  std::unique_ptr<DevStore> store_;
  int files_ = 0;
};

TEST_F(CheckTest, BadFilesNameTheKeyOrTheCheckThatFailed) {
  const std::string missing = (dir_ / "absent.toml").string();
  const std::string directory = (dir_ / "a-directory").string();
  std::filesystem::create_directory(directory);
  // The file exists and can be read but holds no certificate, so the trusted roots case fails for
  // what is in the file, not for a missing one.
  const std::string no_roots = (dir_ / "no-roots.pem").string();
  ASSERT_TRUE(testing::write_file(no_roots, "not a certificate\n"));
  // The mode is set by a separate chmod because `create_directory` is subject to the umask, which
  // would normally take away the write bits this case is about.
  const std::string open_spool = (dir_ / "open-spool").string();
  std::filesystem::create_directory(open_spool);
  ::chmod(open_spool.c_str(), 0777);

  struct Case {
    std::string name;
    std::string path;  // the file to check
    std::string expected;
    // The default lets a case leave the environment out; only the trusted roots case sets it.
    std::vector<std::string> env = {};
  };
  const auto file = [&](Document d) { return write(text_of(d)); };
  // Numeric limits are mostly tried one step outside the range: 0 for a minimum of 1, 257 for a
  // maximum of 256, 1023 for a minimum of 1024. Syntax errors are expected with their exact
  // position: in the unterminated string, 17 columns of key and quote and 23 of secret put the
  // line break in column 41. These messages quote at most the offending character, never the line,
  // which holds the secret.
  const Case cases[] = {
      {"interval", file({.top_level = "host_interval_seconds = 0"}),
       "host_interval_seconds: must be from 1 to 3600"},
      {"request bytes", file({.top_level = "max_request_bytes = 16777217"}),
       "max_request_bytes: must be from 1024 to 16777216"},
      {"batch points", file({.top_level = "max_batch_points = 257"}),
       "max_batch_points: must be from 1 to 256"},
      {"batch bytes", file({.top_level = "max_batch_bytes = 1023"}),
       "max_batch_bytes: must be from 1024 to 262144"},
      {"in flight", file({.top_level = "max_inflight_requests = 33"}),
       "max_inflight_requests: must be from 1 to 32"},
      {"type", file({.top_level = "max_inflight_requests = \"4\""}),
       "max_inflight_requests: must be a non-negative integer"},
      {"collector id", file({.collector_id = "node.1"}),
       "collector_id: must be 1 to 128 bytes, each an ASCII letter, an ASCII digit, _ or -"},
      {"listen", file({.top_level = "listen = \"0.0.0.0:4318\""}),
       "listen: must be a loopback address, 127.x.y.z or [::1]"},
      {"unknown key", file({.top_level = "secret_typo = \"" + std::string(kSecret) + "\""}),
       "secret_typo: not a configuration key"},
      {"host name endpoint", file({.endpoint = "http://localhost:4317"}), kHttpsRule},
      {"other scheme", file({.endpoint = "ftp://127.0.0.1:4317"}), kHttpsRule},
      {"no scheme", file({.endpoint = "127.0.0.1:4317"}), kHttpsRule},
      {"bad port", file({.endpoint = "http://127.0.0.1:99999"}),
       "drevon.endpoint: Drevon endpoint port is not valid"},
      {"empty endpoint", file({.endpoint = ""}), "drevon.endpoint: must not be empty"},
      {"empty tenant", file({.tenant = ""}), "drevon.tenant: must not be empty"},
      {"empty secret", file({.secret = ""}), "drevon.client_secret: must not be empty"},
      {"missing secret",
       write("collector_id = \"c\"\n[drevon]\nendpoint = \"http://127.0.0.1:1\"\n"
             "tenant = \"t\"\nclient_id = \"c\"\n"),
       "drevon.client_secret: required, missing"},
      {"mode 0644", write(text_of({}), 0644), "file mode 0644: group or others may read it"},
      {"missing file", missing, "file " + missing + ": No such file or directory"},
      {"directory", directory, "file " + directory + ": not a regular file"},
      {"text after a value", file({.secret = std::string(kSecret) + "\" x \""}),
       "TOML syntax, line 7, column 43: Error while parsing key-value pair: expected a comment "
       "or whitespace, saw 'x'"},
      {"unterminated string",
       write("collector_id = \"c\"\n[drevon]\nclient_secret = \"" + std::string(kSecret) + "\n"),
       "TOML syntax, line 3, column 41: Error while parsing string: unescaped control characters "
       "other than TAB (U+0009) are explicitly prohibited"},
      {"no equals sign", write("collector_id \"c\"\n"),
       "TOML syntax, line 1, column 14: Error while parsing key-value pair: expected '=', saw "
       "'\"'"},
      {"spool directory others may write",
       file({.top_level = "spool_dir = \"" + open_spool + "\""}),
       "spool_dir " + open_spool + ": group or others may write it (mode 0777)"},
      {"spool directory not absolute", file({.top_level = "spool_dir = \"spool\""}),
       "spool_dir: must be an absolute path without . or .. components"},
      {"spool bytes", file({.top_level = "spool_max_bytes = 1048576"}),
       "spool_max_bytes: must be from 16777216 to 1099511627776"},
      {"trusted roots",
       file({.endpoint = "https://store.example:443"}),
       "trusted root certificates: none found in SSL_CERT_FILE " + no_roots,
       {"SSL_CERT_FILE=" + no_roots}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes must fail in the same way, so `--check-store` has to finish the configuration
    // checks before it turns to the store.
    for (const char* mode : {"--check-config", "--check-store"}) {
      const Outcome outcome = run_binary({mode, c.path}, c.env);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      // Equality, not a search: one line and nothing else, so an added warning or a second error
      // fails the case.
      EXPECT_EQ(outcome.err, c.expected + "\n");
    }
  }
}

TEST_F(CheckTest, GoodFilePassesWithoutAnyConnection) {
  // A connection opened by the check would be left waiting on this socket, where
  // `has_pending_connection` finds it.
  LoopbackSocket watcher(true);
  const Outcome plain = run_binary(
      {"--check-config",
       write(text_of({.endpoint = "http://127.0.0.1:" + std::to_string(watcher.port())}))});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "configuration OK\n");
  EXPECT_EQ(plain.err, "");
  // Asked only after `run_binary` has returned, when the process has ended and can no longer
  // connect.
  EXPECT_FALSE(watcher.has_pending_connection());

  // An https endpoint: the trusted roots are loaded, nothing is connected to.
  auto pki = testing::make_test_pki(dir_.path());
  ASSERT_TRUE(pki) << pki.error().text();
  // The .example domain is reserved and has no real host behind it, so a pass shows that the check
  // needs no answer from the endpoint.
  const Outcome tls =
      run_binary({"--check-config", write(text_of({.endpoint = "https://store.example:443"}))},
                 {"SSL_CERT_FILE=" + pki->ca_cert.string()});
  EXPECT_EQ(tls.status, 0);
  EXPECT_EQ(tls.out, "configuration OK\n");
  EXPECT_EQ(tls.err, "");
}

TEST_F(CheckTest, StoreConnectsAndGivesAToken) {
  start_store();
  const Outcome outcome =
      run_binary({"--check-store", write(text_of({.endpoint = "http://" + store_target()}))});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "configuration OK\nstore at " + store_target() +
                             ": connected; credentials exchanged, token obtained\n");
  EXPECT_EQ(outcome.err, "");
  // Exactly one exchange and no bulk write: the check proves the credentials with a single token
  // request and does not send data to find out whether it could.
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

TEST_F(CheckTest, StoreOverTlsWithTrustedRoots) {
  auto pki = testing::make_test_pki(dir_.path());
  ASSERT_TRUE(pki) << pki.error().text();
  // The store presents the server certificate, while the collector is told only of the CA
  // certificate, through SSL_CERT_FILE, and has to build its trust from that.
  start_store(drevon::devstore::TlsOptions{pki->server_cert_pem, pki->server_key_pem});
  const Outcome outcome =
      run_binary({"--check-store", write(text_of({.endpoint = "https://" + store_target()}))},
                 {"SSL_CERT_FILE=" + pki->ca_cert.string()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "configuration OK\nstore at " + store_target() +
                             ": connected; credentials exchanged, token obtained\n");
}

TEST_F(CheckTest, StoreFailuresAreNamed) {
  auto pki = testing::make_test_pki(dir_.path());
  ASSERT_TRUE(pki) << pki.error().text();
  // Given to every case, the plaintext ones too. In the untrusted certificate case the roots
  // therefore load without error, and what fails is the connection, not the configuration.
  const std::string ca = "SSL_CERT_FILE=" + pki->ca_cert.string();

  struct Case {
    std::string name;
    std::optional<drevon::devstore::TlsOptions> tls;  // the store's, when it runs
    // When false, the target stays the port of the `refusing` socket, where nothing accepts.
    bool store_runs;
    std::string secret;
    std::optional<std::string> store_says;  // a refusal of every exchange, with this message
    std::string expected;                   // the start of the line on standard error
  };
  // Three of the expected texts stop after the status code, because the message that follows is
  // not fixed by this test. The echo case goes on to the line break: the store's own message
  // repeats the secret, and the collector must print `[client secret]` in its place.
  const Case cases[] = {
      {"wrong secret", std::nullopt, true, "not-the-secret", std::nullopt,
       "connected; credential exchange refused: UNAUTHENTICATED (16): "},
      {"store echoes the secret", std::nullopt, true, std::string(kSecret),
       "no access for " + std::string(kSecret),
       "connected; credential exchange refused: PERMISSION_DENIED (7): no access for "
       "[client secret]\n"},
      {"nothing listens", std::nullopt, false, std::string(kSecret), std::nullopt,
       "connection failed: UNAVAILABLE (14): "},
      {"untrusted certificate",
       drevon::devstore::TlsOptions{pki->untrusted_cert_pem, pki->untrusted_key_pem}, true,
       std::string(kSecret), std::nullopt, "connection failed: UNAVAILABLE (14): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopbackSocket refusing(false);  // held, so that no other test takes the port meanwhile
    std::string target = "127.0.0.1:" + std::to_string(refusing.port());
    if (c.store_runs) {
      start_store(c.tls);
      target = store_target();
      if (c.store_says) {
        // `kAlways` refuses every exchange, so a repeated attempt could not succeed and hide the
        // refusal.
        store_->fail_next(Method::ExchangeClientCredentials, DevStore::kAlways,
                          grpc::StatusCode::PERMISSION_DENIED, *c.store_says);
      }
    }
    const std::string scheme = c.tls ? "https://" : "http://";
    const Outcome outcome = run_binary(
        {"--check-store", write(text_of({.endpoint = scheme + target, .secret = c.secret}))}, {ca});
    EXPECT_EQ(outcome.status, 1);
    // The file itself is good, so its line is still printed; only the store line moves to standard
    // error and the status becomes 1.
    EXPECT_EQ(outcome.out, "configuration OK\n");
    EXPECT_TRUE(outcome.err.starts_with("store at " + target + ": " + c.expected)) << outcome.err;
    // The message can come from the store or from the gRPC library, so this also holds it to a
    // single line.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // Stops this case's store before the next one starts in the same `objects` directory.
    store_.reset();
  }
}

TEST_F(CheckTest, UsageErrorsArePlainLines) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The byte 0xE9 followed by a dot is not valid UTF-8, so the path is refused with the usage line
  // of its mode and not reported as a missing file.
  const Case cases[] = {
      {{"--check-config"}, "--check-config requires a path"},
      {{"--check-store"}, "--check-store requires a path"},
      {{"--check-config", "caf\xe9.toml"},
       "usage: tarn-collector --check-config /path/to/collector.toml"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_binary(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args[0];
    EXPECT_EQ(outcome.out, "");
    // Plain text, unlike a failed `--config` start, which writes a JSON event.
    EXPECT_EQ(outcome.err, c.expected + "\n");
  }
}

}  // namespace
}  // namespace tarn
