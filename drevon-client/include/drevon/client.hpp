// The Drevon store client: the endpoint rule, the trusted roots, the channel and the calls the
// collector makes, as coroutines on asio executors.
//
// grpc++ completes calls on its own threads; each call here posts its end back to the executor of
// the awaiting coroutine, and cancelling that coroutine cancels the call (drevon/bridge.hpp has
// the machinery). Run the awaiting coroutines on a strand: cancellation slots are safe only when
// cancelling and completing happen on one strand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <boost/asio/awaitable.hpp>

#include "drevon/library_logging.hpp"
#include "drevon/message_limits.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "tarn/error.hpp"

namespace drevon {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Endpoint

inline constexpr std::string_view kHttpsRequired =
    "Drevon credentials and bearer tokens require HTTPS; plaintext HTTP is allowed only for a "
    "numeric loopback address";

// Where the store is, as the channel needs it.
struct Endpoint {
  bool tls = true;
  std::string host;    // the endpoint's host without brackets: the TLS server name
  std::string target;  // the gRPC target, "host:port" (brackets kept for IPv6)
};

// Parses the configured endpoint URI and applies the HTTPS rule: "https" with any host, or
// "http" with a numeric loopback host (IPv4 127.0.0.0/8 or ::1). Everything else, including an
// endpoint without a scheme, fails with kHttpsRequired.
tarn::Result<Endpoint> parse_endpoint(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Trusted roots

// Where the operating system's trusted root certificates are.
struct TrustStoreLocations {
  std::string cert_file;  // SSL_CERT_FILE; empty when not set
  std::string cert_dirs;  // SSL_CERT_DIR: directories separated by ':'; empty when not set
  std::string default_file = "/etc/ssl/certs/ca-certificates.crt";

  static TrustStoreLocations from_environment();
};

// The trusted roots as one PEM text: the certificates of `cert_file` when set, else of the
// regular files in the `cert_dirs` directories (files without a certificate are skipped), else
// of `default_file`. Finding no certificate is an error: grpc would otherwise fall back to its
// own bundle without a word.
tarn::Result<std::string> load_trusted_roots(const TrustStoreLocations& locations);

// ---------------------------------------------------------------------------------------------
// Channel

// The message limits, kMaxMessageBytes and kCredentialMessageBytes, are drevon-api's
// (drevon/message_limits.hpp).

struct ChannelOptions {
  TrustStoreLocations trust = TrustStoreLocations::from_environment();
  // The longest start-up waits for the connection before it gives up, so that a peer that
  // accepts TCP but never answers cannot hang start-up.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(30);
  // false: return the channel without connecting; it connects at its first call.
  bool connect_now = true;
};

// Opens the channel (TLS for "https", with the loaded roots and the endpoint host as server
// name; plaintext HTTP/2 otherwise) and connects now: fails on the first connection failure
// (refused, TLS) and when `connect_limit` passes. Blocks the calling thread: call it before the
// io_context serves.
tarn::Result<std::shared_ptr<grpc::Channel>> open_channel(const Endpoint& endpoint,
                                                          const ChannelOptions& options);

// ---------------------------------------------------------------------------------------------
// Results and local limits of the store operations
//
// A store operation is one call, or the three calls of the put sequence. An operation may run
// under local limits (CallLimits); nothing about them is sent to the store.

// The end of one call: the response, or the gRPC status it failed with.
template <class Response>
using CallResult = tarn::Expected<Response, grpc::Status>;

// The end of an operation under CallLimits: its CallResult, or nothing when the time limit passed
// first (the call in flight was then cancelled and has ended).
template <class Response>
using LimitedResult = std::optional<CallResult<Response>>;

// Local limits of one operation.
struct CallLimits {
  // When this passes, the call in flight is cancelled and the operation ends with nothing.
  std::chrono::steady_clock::duration total{};
  // When set, the calls wait for the channel to connect (grpc's wait-for-ready) instead of failing
  // at once while it reconnects; the channel is looked at this often, and an operation that finds
  // it not connected ends with UNAVAILABLE "Drevon store unreachable". Zero: calls fail at once
  // while the channel is not connected (grpc's default).
  std::chrono::steady_clock::duration reconnect_wait{};
};

// The status of an operation that gave up waiting for the channel.
inline constexpr std::string_view kUnreachableMessage = "Drevon store unreachable";

// ---------------------------------------------------------------------------------------------
// Calls

// Exchanges client credentials for an access token. The call carries no metadata of its own
// and keeps the CredentialService message limits.
asio::awaitable<CallResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request);
// The same under local limits.
asio::awaitable<LimitedResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request,
    CallLimits limits);

// An ObjectService client that adds the metadata entry `authorization` with the given value to
// every call. Cheap to copy; clients made from one stub share it.
class ObjectClient {
 public:
  // A client with a stub of its own on a copy of the channel.
  ObjectClient(std::shared_ptr<grpc::Channel> channel, std::string authorization);
  // A client on a stub made once for `channel`.
  ObjectClient(std::shared_ptr<grpc::Channel> channel,
               std::shared_ptr<v1::ObjectService::Stub> stub, std::string authorization);

  asio::awaitable<CallResult<v1::BulkWriteResponse>> bulk_write(v1::BulkWriteRequest request);
  // One BulkWrite under local limits; the request is shared, not copied.
  asio::awaitable<LimitedResult<v1::BulkWriteResponse>> bulk_write(
      std::shared_ptr<const v1::BulkWriteRequest> request, CallLimits limits);
  asio::awaitable<CallResult<v1::PutToken>> start_put(v1::StartPutRequest request);
  asio::awaitable<CallResult<v1::PutToken>> put(std::vector<v1::PutRequest> messages);
  asio::awaitable<CallResult<v1::MutationReceipt>> put_end(v1::PutToken token);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const std::shared_ptr<v1::ObjectService::Stub>& stub() const { return stub_; }
  const std::string& authorization() const { return authorization_; }

 private:
  std::unique_ptr<grpc::ClientContext> new_context() const;

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<v1::ObjectService::Stub> stub_;
  std::string authorization_;
};

// The put sequence: StartPut, one Put stream of one message per chunk (each carrying the
// StartPut token unchanged), PutEnd with the token Put returned. The first failed call ends the
// sequence with its status; nothing is repeated. When the awaiting coroutine is cancelled, the
// running call is cancelled and no further call starts (the status is then CANCELLED). The
// calls follow one another on grpc's threads; only the end returns to the awaiting executor.
asio::awaitable<CallResult<v1::MutationReceipt>> put_object(ObjectClient client,
                                                            v1::StartPutRequest request,
                                                            std::vector<std::string> chunks);
// The same under local limits, which cover the whole sequence.
asio::awaitable<LimitedResult<v1::MutationReceipt>> put_object(
    ObjectClient client, std::shared_ptr<const v1::StartPutRequest> request,
    std::vector<std::string> chunks, CallLimits limits);

}  // namespace drevon
