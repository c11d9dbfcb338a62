#include "tarn/check.hpp"

#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "drevon/bridge.hpp"
#include "drevon/client.hpp"
#include "tarn/config.hpp"
#include "tarn/config_keys.hpp"
#include "tarn/grpc_code_name.hpp"
#include "tarn/spool.hpp"
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kConfigurationOk = "configuration OK";

// The longest the check waits for the gRPC client's reason of a failed connection.
constexpr std::chrono::milliseconds kReasonLimit = std::chrono::seconds(10);

// Text fit for one line on a terminal: no control characters, valid UTF-8, and the client secret
// replaced wherever it appears. Applied to what others wrote (the store's message, the gRPC
// client's reason), which might echo the secret; the check's own words never hold it.
std::string printable(std::string_view text, std::string_view secret = {}) {
  std::string line(text);
  if (!secret.empty()) {
    constexpr std::string_view kHidden = "[client secret]";
    for (size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + kHidden.size())) {
      line.replace(at, secret.size(), kHidden);
    }
  }
  line = utf8_lossy(line);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  }
  return line;
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0)
    return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::string status_text(int code, std::string_view message) {
  const std::string_view known = grpc_code_name(code);
  const std::string name = known.empty() ? "code" : std::string(known);
  return name + " (" + std::to_string(code) + "): " + std::string(message);
}

std::string trust_store_text(const drevon::TrustStoreLocations& trust) {
  if (!trust.cert_file.empty())
    return "SSL_CERT_FILE " + trust.cert_file;
  if (!trust.cert_dirs.empty())
    return "the SSL_CERT_DIR directories " + trust.cert_dirs;
  return trust.default_file;
}

// What the start checks before it opens a connection. The endpoint comes back with the
// configuration, or the line that says what failed.
struct CheckedConfig {
  SharedConfig config;
  drevon::Endpoint endpoint;
};
Expected<CheckedConfig, std::string> checked_config(std::string_view path,
                                                    const drevon::TrustStoreLocations& trust) {
  auto loaded = load_config(path);
  if (!loaded)
    return Unexpected(printable(config_error_detail(loaded.error())));
  const ClientConfig& settings = (*loaded)->drevon;
  // The connection fields the start refuses when empty.
  for (const ConfigKey& key : config_keys()) {
    if (key.rule == KeyRule::non_empty && !keeps_rule(**loaded, key))
      return Unexpected(std::string(key.name) + ": " + rule_text(key));
  }
  auto endpoint = drevon::parse_endpoint(settings.endpoint);
  if (!endpoint) {
    return Unexpected("drevon.endpoint: " + endpoint.error().text());
  }
  if ((*loaded)->spool_dir) {
    if (auto spool = check_spool_directory(*(*loaded)->spool_dir, ::geteuid()); !spool)
      return Unexpected(printable(config_error_detail(spool.error())));
  }
  if (endpoint->tls) {
    if (auto roots = drevon::load_trusted_roots(trust); !roots) {
      return Unexpected(
          printable("trusted root certificates: none found in " + trust_store_text(trust)));
    }
  }
  return CheckedConfig{std::move(*loaded), std::move(*endpoint)};
}

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> operation, std::optional<T>& result) {
  result.emplace(co_await std::move(operation));
}

// Runs `operation` on `io` (which runs nothing else) to its end: its result, or nothing when it
// ended by an exception.
template <class T>
std::optional<T> run_to_end(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> result;
  asio::co_spawn(io, store_result(std::move(operation), result), asio::detached);
  io.run();
  return result;
}

// Why a connection to the store failed, as the gRPC client tells it: a call on a fresh channel
// fails fast with the connection's own error. The call is a credential exchange without any
// credentials, so nothing of value is sent even if the store has become reachable meanwhile.
std::string connection_failure_reason(const drevon::Endpoint& endpoint,
                                      const drevon::TrustStoreLocations& trust,
                                      std::string_view secret) {
  drevon::ChannelOptions options;
  options.trust = trust;
  options.connect_now = false;
  auto channel = drevon::open_channel(endpoint, options);
  if (!channel)
    return channel.error().text();
  asio::io_context io(1);
  auto answer = run_to_end(
      io, drevon::with_deadline(drevon::exchange_client_credentials(
                                    *channel, drevon::v1::ExchangeClientCredentialsRequest()),
                                kReasonLimit));
  if (!answer || !*answer)
    return "no answer within " + duration_text(kReasonLimit);
  // Any answer of the store itself (a refusal of the empty exchange) means the connection works
  // now; only the gRPC client's own UNAVAILABLE tells why it did not.
  if ((*answer)->has_value() || (*answer)->error().error_code() != grpc::StatusCode::UNAVAILABLE)
    return "failed at first; a second attempt reached the store";
  const grpc::Status& status = (*answer)->error();
  return status_text(status.error_code(), printable(status.error_message(), secret));
}

}  // namespace

CheckReport check_config(std::string_view path) {
  CheckReport report;
  auto checked = checked_config(path, drevon::TrustStoreLocations::from_environment());
  if (!checked) {
    report.failure = std::move(checked).error();
    return report;
  }
  report.passed.emplace_back(kConfigurationOk);
  return report;
}

CheckReport check_store(std::string_view path, DrevonTiming timing) {
  CheckReport report;
  const auto trust = drevon::TrustStoreLocations::from_environment();
  auto checked = checked_config(path, trust);
  if (!checked) {
    report.failure = std::move(checked).error();
    return report;
  }
  report.passed.emplace_back(kConfigurationOk);
  const ClientConfig& settings = checked->config->drevon;
  const std::string store = "store at " + printable(checked->endpoint.target) + ": ";
  const auto failed = [&](std::string line) {
    report.failure = std::move(line);
    return report;
  };

  asio::io_context io(1);
  const auto connect_limit = timing.connect_limit;
  const auto exchange_limit = timing.exchange_limit;
  const auto started = std::chrono::steady_clock::now();
  auto sink = connect(io.get_executor(), settings, std::move(timing));
  if (!sink) {
    const bool out_of_time = std::chrono::steady_clock::now() - started >= connect_limit;
    return failed(store + "connection failed: " +
                  (out_of_time ? "no connection within " + duration_text(connect_limit)
                               : connection_failure_reason(checked->endpoint, trust,
                                                           settings.client_secret)));
  }

  auto token = run_to_end(io, current_token(*sink));
  if (!token)
    return failed(store + "connected; credential exchange ended abnormally");
  if (!*token) {
    const StoreStatus* status = token->error().find_store_status();
    if (status == nullptr) {
      return failed(store + "connected; credential exchange: no answer within " +
                    duration_text(exchange_limit));
    }
    return failed(store + "connected; credential exchange refused: " +
                  status_text(status->code, printable(status->message, settings.client_secret)));
  }
  report.passed.push_back(store + "connected; credentials exchanged, token obtained");
  return report;
}

}  // namespace tarn
