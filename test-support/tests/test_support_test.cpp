/*
 * Exercises the tarn test helpers against the real system: temporary directories are checked with
 * stat, child processes run actual shell scripts, and generated certificates are parsed and
 * verified with OpenSSL. Each test builds its own fixtures, mostly objects whose destructors undo
 * their effect, so the tests share no state. The certificate tests go through three small OpenSSL
 * wrappers that turn PEM text into objects and run a chain check with an optional address or host
 * name. Tables of cases are looped over with the failing entry named in the output.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace {

using namespace std::chrono_literals;
using tarn::testing::ChildProcess;
using tarn::testing::run_process;
using tarn::testing::TempDir;

// Returns null when the text holds no readable certificate; otherwise the caller owns the result
// and frees it with X509_free. The memory BIO reads straight from `pem` without copying, so the
// string must stay alive until BIO_free.
X509* parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Same ownership as parse_cert, with EVP_PKEY_free for the result. Neither a callback nor a
// password is passed, so the key has to be stored unencrypted.
EVP_PKEY* parse_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// 1 when `cert` verifies against the single trusted root `root`, with the name checks set.
int verify(X509* root, X509* cert, const char* ip, const char* host) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so the caller still owns `root` and can reuse it in the
  // next call.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The last argument would be a list of intermediates; with none given, `cert` must chain
  // directly to `root`.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  // Borrowed from the context, so it is not freed here. It is fetched after init, which sets up
  // the parameters.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // A null `ip` or `host` leaves that check out, so one call can test a single kind of name.
  if (ip != nullptr)
    X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  if (host != nullptr)
    X509_VERIFY_PARAM_set1_host(param, host, 0);
  int result = X509_verify_cert(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

TEST(TempDir, IsPrivateAndRemovedWithItsContent) {
  // Declared outside the block so the path can still be checked after `dir` is destroyed.
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(dir / "a/b");
    // The nested file makes the directory non-empty, so cleanup has to be recursive to pass.
    ASSERT_TRUE(tarn::testing::write_file(dir / "a/b/c", "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(TempDir, WritesFilesWithExactlyTheGivenMode) {
  TempDir dir;
  // The order matters: 0755 follows 0400, so a read-only file has to be replaceable, and the final
  // 0600 checks that an existing wider mode is narrowed.
  for (mode_t mode : {0600, 0644, 0400, 0755, 0600}) {
    SCOPED_TRACE(mode);
    // The number prints in decimal, so 0600 gives "mode 384"; each change of mode changes the
    // content too.
    const std::string content = "mode " + std::to_string(mode);
    const std::string path = dir.write("file", content, mode);
    EXPECT_EQ(path, (dir / "file").string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(*tarn::testing::read_file(path), content);  // replaced, not appended
  }
}

TEST(Eventually, PollsUntilThePredicateHoldsOrTheBoundPasses) {
  int polls = 0;
  // The predicate yields false, false, true, so a count of exactly 3 shows that polling stops at
  // the first success.
  EXPECT_TRUE(tarn::testing::eventually([&] { return ++polls == 3; }));
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(tarn::testing::eventually([] { return false; }, 20ms));
}

TEST(RunProcess, CapturesStatusAndBothStreams) {
  struct Case {
    const char* script;
    int exit_status;
    // Standard output is compared by size alone, while standard error is compared in full.
    std::size_t out_size;
    std::string err;
  };
  const Case cases[] = {
      {"printf abc; printf oops >&2; exit 3", 3, 3, "oops"},
      {"exit 0", 0, 0, ""},
      // More than a pipe holds, on both streams: the runner reads while it waits.
      {"head -c 300000 /dev/zero; head -c 200000 /dev/zero | tr '\\0' e >&2", 0, 300000,
       std::string(200000, 'e')},
      {"kill -KILL $$", -1, 0, ""},  // ended by a signal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = run_process("/bin/sh", {"-c", c.script});
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out.size(), c.out_size);
    EXPECT_EQ(result.err, c.err);
  }
  // A program that cannot be started gives -1, the same status as one ended by a signal or by the
  // time limit.
  EXPECT_EQ(run_process("/nonexistent/program", {}).exit_status, -1);
  // A program that runs past the limit is killed.
  EXPECT_EQ(run_process("/bin/sleep", {"30"}, {}, 50ms).exit_status, -1);
}

TEST(RunProcess, ChangesTheChildsEnvironment) {
  tarn::testing::ScopedEnv dropped("TARN_CHILD_TEST_DROPPED", "1");
  tarn::testing::ScopedEnv replaced("TARN_CHILD_TEST_VALUE", "old");
  // The second list removes variables by prefix: "TARN_CHILD_TEST_DROP" takes out
  // TARN_CHILD_TEST_DROPPED, but leaves the VALUE and ADDED names alone.
  const auto result = run_process(
      "/usr/bin/env", {},
      {{"TARN_CHILD_TEST_VALUE=new", "TARN_CHILD_TEST_ADDED=yes"}, {"TARN_CHILD_TEST_DROP"}});
  ASSERT_EQ(result.exit_status, 0);
  // The added newline lets a search for "\nNAME=" match the first variable as well, and keeps it
  // from matching the tail of a longer name.
  const std::string lines = "\n" + result.out;
  EXPECT_NE(lines.find("\nTARN_CHILD_TEST_VALUE=new\n"), std::string::npos);
  EXPECT_NE(lines.find("\nTARN_CHILD_TEST_ADDED=yes\n"), std::string::npos);
  EXPECT_EQ(lines.find("TARN_CHILD_TEST_VALUE=old"), std::string::npos);
  EXPECT_EQ(lines.find("TARN_CHILD_TEST_DROPPED"), std::string::npos);
  EXPECT_NE(lines.find("\nPATH="), std::string::npos);  // the rest is passed on
}

TEST(ChildProcess, ReadsLinesWhileItRunsAndStopsOnASignal) {
  // The script sets its trap before printing anything, so once "ready" has been read, SIGTERM is
  // sure to reach the handler. The short sleep in the loop matters because the shell runs a trap
  // only after the current command ends.
  ChildProcess child("/bin/sh", {"-c",
                                 "trap 'echo stopping >&2; exit 7' TERM; echo one; echo ready >&2; "
                                 "printf partial; while :; do sleep 0.01; done"});
  ASSERT_TRUE(child.started());
  // "one" was written earlier on the other stream; reading it second shows that the streams are
  // kept apart and that unread lines wait.
  EXPECT_EQ(child.read_err_line(10s), "ready");
  EXPECT_EQ(child.read_out_line(10s), "one");
  EXPECT_EQ(child.read_out_line(50ms), std::nullopt);  // "partial" has no newline yet
  EXPECT_EQ(child.wait_for_exit(50ms), std::nullopt);  // still running
  child.send_signal(SIGTERM);
  // 7 comes from the trap's own exit, so the child ended by itself and was not killed by the
  // signal.
  EXPECT_EQ(child.wait_for_exit(10s), 7);
  // The read that timed out above left the unfinished text in place, and draining returns it.
  // Draining also keeps newlines, which the line reads strip.
  EXPECT_EQ(child.drain_out(1s), "partial");
  EXPECT_EQ(child.drain_err(1s), "stopping\n");
  EXPECT_EQ(child.read_err_line(1s), std::nullopt);  // the stream has ended
}

TEST(ScopedEnv, SetsAndRestores) {
  ::setenv("TARN_TEST_SUPPORT_VAR", "before", 1);
  {
    tarn::testing::ScopedEnv env("TARN_TEST_SUPPORT_VAR", "during");
    EXPECT_STREQ(std::getenv("TARN_TEST_SUPPORT_VAR"), "during");
    {
      // nullopt removes the variable for the scope. The inner object must put back "during", the
      // value it found, and not the original "before".
      tarn::testing::ScopedEnv unset("TARN_TEST_SUPPORT_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("TARN_TEST_SUPPORT_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("TARN_TEST_SUPPORT_VAR"), "during");
  }
  EXPECT_STREQ(std::getenv("TARN_TEST_SUPPORT_VAR"), "before");
  ::unsetenv("TARN_TEST_SUPPORT_VAR");
}

TEST(TestPki, ServerCertificateVerifiesAgainstTheCaForEveryServerName) {
  TempDir dir;
  auto pki = tarn::testing::make_test_pki(dir.path());
  ASSERT_TRUE(pki);
  for (const auto& path :
       {pki->ca_cert, pki->server_cert, pki->server_key, pki->untrusted_cert, pki->untrusted_key}) {
    auto content = tarn::testing::read_file(path);
    ASSERT_TRUE(content) << path;
    EXPECT_FALSE(content->empty());
  }
  // The PEM strings held in memory must match what was written to disk, since the checks below use
  // only the strings.
  EXPECT_EQ(*tarn::testing::read_file(pki->server_cert), pki->server_cert_pem);

  X509* ca = parse_cert(pki->ca_cert_pem);
  X509* server = parse_cert(pki->server_cert_pem);
  X509* untrusted = parse_cert(pki->untrusted_cert_pem);
  EVP_PKEY* server_key = parse_key(pki->server_key_pem);
  EVP_PKEY* untrusted_key = parse_key(pki->untrusted_key_pem);
  ASSERT_TRUE(ca && server && untrusted && server_key && untrusted_key);
  // Confirms that each private key belongs to the public key in its certificate.
  EXPECT_EQ(X509_check_private_key(server, server_key), 1);
  EXPECT_EQ(X509_check_private_key(untrusted, untrusted_key), 1);

  // Exactly one of `ip` and `host` is set in each case; the failure message relies on this when it
  // picks which to print.
  struct Case {
    const char* ip;
    const char* host;
    int expected;
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr, 1}, {"::1", nullptr, 1},         {nullptr, "localhost", 1},
      {"127.0.0.2", nullptr, 0}, {nullptr, "example.com", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(ca, server, c.ip, c.host), c.expected) << (c.ip != nullptr ? c.ip : c.host);
  }
  // The untrusted certificate carries the right names but no trusted issuer.
  EXPECT_EQ(verify(ca, untrusted, "127.0.0.1", nullptr), 0);

  X509_free(ca);
  X509_free(server);
  X509_free(untrusted);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(untrusted_key);
}

// Two directories keep the calls independent, so differing CA text comes from fresh generation and
// not from overwritten files.
TEST(TestPki, EachCallMakesANewCa) {
  TempDir a;
  TempDir b;
  auto first = tarn::testing::make_test_pki(a.path());
  auto second = tarn::testing::make_test_pki(b.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ca_cert_pem, second->ca_cert_pem);
}

TEST(TestPki, MissingDirectoryIsAnError) {
  TempDir dir;
  // The subdirectory is never created, so this also shows that make_test_pki does not create its
  // target directory and reports failure through an empty result.
  EXPECT_FALSE(tarn::testing::make_test_pki(dir / "missing"));
}

}  // namespace
