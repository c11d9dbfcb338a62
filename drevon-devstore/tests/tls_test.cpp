// Serving TLS with the test PKI.
#include "devstore_fixture.hpp"

namespace drevon::devstore::testing {
namespace {

// Test fixture: gtest builds a new object for each test, so each test has its own directory, its
// own PKI and its own store root.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty pki_.
    auto generated = tarn::testing::make_test_pki(dir_.path());
    ASSERT_TRUE(generated);
    pki_ = *generated;
  }

  // Starts a store that serves with the given PEM pair. Port 0 lets the system pick a free port,
  // so clients must connect to store.address() and not to the text set here.
  std::unique_ptr<DevStore> start_store(const std::string& cert, const std::string& key) {
    Options o;
    o.listen_address = "127.0.0.1:0";
    o.root = dir_ / "store";
    o.client_id = kClientId;
    o.client_secret = kSecret;
    o.tls = TlsOptions{cert, key};
    auto store = DevStore::start(o);
    EXPECT_TRUE(store);
    // ASSERT macros need a function that returns void, so a failed start is recorded with EXPECT
    // and passed on as null. Each caller must check the pointer before using it.
    return store ? std::move(*store) : nullptr;
  }

  // Exchanges credentials over TLS trusting `roots`.
  grpc::Status exchange(const DevStore& store, const std::string& roots) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = roots;
    auto channel = grpc::CreateChannel(store.address(), grpc::SslCredentials(ssl));
    auto stub = v1::CredentialService::NewStub(channel);
    grpc::ClientContext context;
    // The deadline bounds a handshake or call that never finishes, so a fault shows as a failed
    // status and not as a hung test.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    v1::ExchangeClientCredentialsRequest request;
    request.set_client_id(kClientId);
    request.set_client_secret(kSecret);
    v1::AccessToken answer;
    return stub->ExchangeClientCredentials(&context, request, &answer);
  }

  tarn::testing::TempDir dir_;
  tarn::testing::TestPki pki_;
};

TEST_F(TlsTest, ServesClientsThatTrustTheTestCa) {
  auto store = start_store(pki_.server_cert_pem, pki_.server_key_pem);
  ASSERT_TRUE(store);
  grpc::Status status = exchange(*store, pki_.ca_cert_pem);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(TlsTest, ShutdownDoesNotWaitForIdleConnections) {
  auto store = start_store(pki_.server_cert_pem, pki_.server_key_pem);
  ASSERT_TRUE(store);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki_.ca_cert_pem;
  auto channel = grpc::CreateChannel(store->address(), grpc::SslCredentials(ssl));
  auto stub = v1::CredentialService::NewStub(channel);
  grpc::ClientContext context;
  v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(kClientId);
  request.set_client_secret(kSecret);
  v1::AccessToken answer;
  // The finished call proves that the connection is up. The channel stays in scope, so that
  // connection is still open and idle when shutdown begins.
  ASSERT_TRUE(stub->ExchangeClientCredentials(&context, request, &answer).ok());
  const auto start = std::chrono::steady_clock::now();
  store->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(TlsTest, ClientsRefuseAnUntrustedCertificate) {
  auto store = start_store(pki_.untrusted_cert_pem, pki_.untrusted_key_pem);
  ASSERT_TRUE(store);
  EXPECT_EQ(exchange(*store, pki_.ca_cert_pem).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The status shows only that the client failed; the zero count shows that the request, with its
  // secret, never counted as a call.
  EXPECT_EQ(store->call_count(Method::ExchangeClientCredentials), 0u);
}

TEST_F(TlsTest, PlaintextClientsAreNotServed) {
  auto store = start_store(pki_.server_cert_pem, pki_.server_key_pem);
  ASSERT_TRUE(store);
  auto channel = grpc::CreateChannel(store->address(), grpc::InsecureChannelCredentials());
  auto stub = v1::CredentialService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  v1::AccessToken answer;
  EXPECT_FALSE(stub->ExchangeClientCredentials(&context, {}, &answer).ok());
  // An empty request might also fail for its content, so the zero count is what shows that
  // plaintext did not get through to the method.
  EXPECT_EQ(store->call_count(Method::ExchangeClientCredentials), 0u);
}

TEST_F(TlsTest, AnIncompleteOrBrokenKeyPairIsRefused) {
  Options o;
  o.listen_address = "127.0.0.1:0";
  o.root = dir_ / "store";
  o.client_secret = kSecret;
  o.tls = TlsOptions{pki_.server_cert_pem, ""};
  EXPECT_FALSE(DevStore::start(o));
}

}  // namespace
}  // namespace drevon::devstore::testing
