// The channel to the store: credentials, message limits and the eager connection.
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "drevon/client.hpp"
#include "drevon/openssl_at_exit.hpp"

namespace drevon {
namespace {

[[maybe_unused]] const bool openssl_tables_left_at_exit = leave_openssl_tables_at_exit();

void discard_grpc_log(gpr_log_func_args*) {}
void discard_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// CredentialService keeps grpc's default limits; every other service gets the channel's.
std::string service_config() {
  const std::string limit = std::to_string(kCredentialMessageBytes);
  return R"({"methodConfig":[{"name":[{"service":"drevon.v1.CredentialService"}],)"
         R"("maxRequestMessageBytes":)" +
         limit + R"(,"maxResponseMessageBytes":)" + limit + "}]}";
}

}  // namespace

void silence_library_logging() {
  gpr_set_log_function(discard_grpc_log);
  google::protobuf::SetLogHandler(discard_protobuf_log);
}

tarn::Result<std::shared_ptr<grpc::Channel>> open_channel(const Endpoint& endpoint,
                                                          const ChannelOptions& options) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    auto roots = load_trusted_roots(options.trust);
    if (!roots)
      return tarn::unexpected(tarn::Error("cannot load trusted root certificates", roots.error()));
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }

  grpc::ChannelArguments arguments;
  arguments.SetMaxSendMessageSize(kMaxMessageBytes);
  arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
  arguments.SetServiceConfigJSON(service_config());
  auto channel = grpc::CreateCustomChannel(endpoint.target, credentials, arguments);
  if (!channel)
    return tarn::fail("cannot create the Drevon channel");

  if (!options.connect_now)
    return channel;
  // Connect now. A refused connection or a failed TLS handshake shows as TRANSIENT_FAILURE on
  // the first attempt; a peer that never answers is cut off by the limit.
  const auto give_up = std::chrono::steady_clock::now() + options.connect_limit;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return tarn::fail("cannot connect to the Drevon store");
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() ||
        !channel->WaitForStateChange(state, std::chrono::system_clock::now() + left)) {
      return tarn::fail("connecting to the Drevon store took too long");
    }
    state = channel->GetState(true);
  }
  return channel;
}

}  // namespace drevon
