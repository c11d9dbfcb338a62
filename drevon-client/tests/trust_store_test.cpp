#include <filesystem>

#include <gtest/gtest.h>

#include "drevon/client.hpp"
#include "tarn/testing.hpp"

namespace drevon {
namespace {

// Two throw-away self-signed certificates.
constexpr const char* kRootA = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUZ1RNHEl1u/VmOJgDZd2eqcT2eTYwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQVGFybiB0ZXN0IHJvb3QgYTAgFw0yNjEyMTQwNjIyMjNaGA8y
MTI2MTEyMDA2MjIyM1owGzEZMBcGA1UEAwwQVGFybiB0ZXN0IHJvb3QgYTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABGD16QxAElSwIJhpj3wIHWdoi9b5U0Fq0MrJ
KZB+qFoZEy+sKi3/+0Ba+dau6WLsLD0Nh+REykoWKmrvzqa52tOjUzBRMB0GA1Ud
DgQWBBSGyDQJaOwvRl5RedZbm/Kfha3shTAfBgNVHSMEGDAWgBSGyDQJaOwvRl5R
edZbm/Kfha3shTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIECf
ZYo+HLbLheZB1ucnf5o6KxgqE1gE23q74fqpm7BZAiEAgnSgBofygj4Sh5DYFklE
xKJMMA2TLNJt9rbjzprdUaQ=
-----END CERTIFICATE-----
)";
constexpr const char* kRootB = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUeNbRy6KhBjzNxLtxq/9FXfq1spYwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQVGFybiB0ZXN0IHJvb3QgYjAgFw0yNjEyMTQwNjIyMjNaGA8y
MTI2MTEyMDA2MjIyM1owGzEZMBcGA1UEAwwQVGFybiB0ZXN0IHJvb3QgYjBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABIEFFuCfCOQcbl6g6kflI4p1lEw21kPnjeTP
NfgJWu2mND4cT4DLbiByAz0b6JSRLtgZx+faZ3YldYL4PXJo2cKjUzBRMB0GA1Ud
DgQWBBTaU4VV+7AEMC51z4qAuyopxhCcmTAfBgNVHSMEGDAWgBTaU4VV+7AEMC51
z4qAuyopxhCcmTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCICJO
ehAjv2rh0BFYZNZp5ACmszaIHdp85uYj09XGpAP/AiEApqLKrnQK3VmqLr++Dm+7
r5pI7wZ8ovjZaYvsOsGVw/c=
-----END CERTIFICATE-----
)";

int count_certificates(const std::string& pem) {
  int count = 0;
  for (std::size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1))
    ++count;
  return count;
}

class TrustStore : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    EXPECT_TRUE(tarn::testing::write_file(dir_ / name, content).has_value());
    return path(name);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  tarn::testing::TempDir dir_;
};

TEST_F(TrustStore, ReadsTheCertificateFileFirst) {
  TrustStoreLocations locations;
  locations.cert_file = write("bundle.pem", std::string("# roots\n") + kRootA + "junk\n" + kRootB);
  locations.cert_dirs = path("unused");
  write("unused/c.pem", kRootA);
  locations.default_file = path("missing.crt");
  auto roots = load_trusted_roots(locations);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(count_certificates(*roots), 2);
  EXPECT_EQ(roots->find("junk"), std::string::npos);
}

TEST_F(TrustStore, ReadsTheDirectoryListSkippingOtherFilesAndDuplicates) {
  TrustStoreLocations locations;
  write("one/a.pem", kRootA);
  write("one/a-again.0", kRootA);  // the same certificate under its hash name
  write("one/notes.txt", "not a certificate");
  write("one/key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::filesystem::create_directories(path("one/subdir"));
  std::filesystem::create_symlink(path("two/b.crt"), path("one/b-link.0"));
  std::filesystem::create_symlink(path("one/gone.pem"), path("one/dangling.0"));
  write("two/b.crt", kRootB);
  locations.cert_dirs = path("one") + "::" + path("absent") + ":" + path("two");
  locations.default_file = path("missing.crt");
  auto roots = load_trusted_roots(locations);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(count_certificates(*roots), 2);
  EXPECT_EQ(roots->find("PRIVATE"), std::string::npos);
}

TEST_F(TrustStore, FallsBackToTheSystemBundle) {
  TrustStoreLocations locations;
  locations.default_file = write("ca-certificates.crt", kRootB);
  auto roots = load_trusted_roots(locations);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(count_certificates(*roots), 1);
}

TEST_F(TrustStore, FindingNoCertificateIsAnError) {
  struct Case {
    const char* name;
    TrustStoreLocations locations;
  };
  TrustStoreLocations missing_file;
  missing_file.cert_file = path("missing.pem");
  missing_file.default_file = write("ca.crt", kRootA);  // not consulted when the variable is set
  TrustStoreLocations empty_file;
  empty_file.cert_file = write("empty.pem", "");
  TrustStoreLocations no_pem_in_dirs;
  write("d/readme", "hello");
  no_pem_in_dirs.cert_dirs = path("d") + ":" + path("nowhere");
  TrustStoreLocations no_default;
  no_default.default_file = path("missing.crt");
  const Case cases[] = {{"missing SSL_CERT_FILE", missing_file},
                        {"empty SSL_CERT_FILE", empty_file},
                        {"SSL_CERT_DIR without certificates", no_pem_in_dirs},
                        {"no system bundle", no_default}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = load_trusted_roots(c.locations);
    ASSERT_FALSE(roots.has_value());
    EXPECT_EQ(roots.error().text(), "no trusted root certificate found");
  }
}

TEST(TrustStoreEnvironment, ReadsBothVariables) {
  {
    tarn::testing::ScopedEnv file("SSL_CERT_FILE", "/x/file.pem");
    tarn::testing::ScopedEnv dirs("SSL_CERT_DIR", "/x:/y");
    auto locations = TrustStoreLocations::from_environment();
    EXPECT_EQ(locations.cert_file, "/x/file.pem");
    EXPECT_EQ(locations.cert_dirs, "/x:/y");
  }
  tarn::testing::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  tarn::testing::ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
  auto locations = TrustStoreLocations::from_environment();
  EXPECT_EQ(locations.cert_file, "");
  EXPECT_EQ(locations.cert_dirs, "");
}

}  // namespace
}  // namespace drevon
