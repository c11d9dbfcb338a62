// Helpers for tests: a scoped temporary directory, a scoped environment variable, polling with a
// bound, and a throw-away test PKI (a CA, a server certificate it signed, and an untrusted
// self-signed one). Child processes are in child_process.hpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tarn/error.hpp"

namespace tarn::testing {

// A fresh private directory (mode 0700) under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Creation failure aborts the test program: a test cannot go on
// without its directory.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Writes `content` to the file `name` in the directory with exactly the permission bits
  // `mode`, replacing an earlier file, and returns the file's path. Failure aborts the test
  // program, like failing to create the directory.
  std::string write(const std::filesystem::path& name, std::string_view content,
                    mode_t mode = 0600) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable for the life of the object and
// restores the previous state afterwards. Not thread-safe, like setenv itself.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `content` to `path` (created or truncated) and gives the file exactly the permission
// bits `mode`.
Result<void> write_file(const std::filesystem::path& path, std::string_view content,
                        mode_t mode = 0600);
// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// Polls `predicate` every few milliseconds until it holds or `timeout` has passed; whether it
// held. For waiting on other threads or processes, never for measuring time.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A throw-away PKI, written as PEM files into one directory. Keys are EC P-256; certificates
// are valid from one hour ago for 30 days.
struct TestPki {
  std::filesystem::path ca_cert;         // "ca.pem": the test CA (CN "tarn test CA")
  std::filesystem::path server_cert;     // "server.pem": signed by the CA; subjectAltName
                                         // IP:127.0.0.1, IP:::1, DNS:localhost; serverAuth
  std::filesystem::path server_key;      // "server.key": PKCS#8 private key, mode 0600
  std::filesystem::path untrusted_cert;  // "untrusted.pem": self-signed, same subjectAltNames
  std::filesystem::path untrusted_key;   // "untrusted.key"

  // The PEM texts of the files above.
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string untrusted_cert_pem;
  std::string untrusted_key_pem;
};

// Generates a new test PKI into `directory` (which must exist).
Result<TestPki> make_test_pki(const std::filesystem::path& directory);

}  // namespace tarn::testing
