// The collector's side of the Drevon store: connection settings, the shared store connection
// with its bearer-token cache, and failure categories.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <grpcpp/channel.h>

#include "tarn/error.hpp"

namespace tarn {

// The `[drevon]` settings: where the store is and how the collector authenticates to it.
struct ClientConfig {
  std::string endpoint;
  std::string tenant;
  std::string bucket = "metrics";
  std::string client_id;
  std::string client_secret;  // a credential: never logged
};

// The failure category word of an error: the word of the first store status in its chain,
// outermost first, or "transport_or_encoding" when the chain holds none.
std::string_view failure_category_of(const Error& error);

// The word for one gRPC status code.
std::string_view failure_category_of_code(int code);

// How long the store connection waits, and the monotonic clock it reads. The defaults are the
// production values; tests shorten them.
struct DrevonTiming {
  // The local limit on one credential exchange.
  std::chrono::milliseconds exchange_limit = std::chrono::seconds(15);
  // The longest start-up waits for the store connection.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(30);
  // The clock that token expiries are read against.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// How long a token announced to live `expires_in_seconds` is used: 1 s for 30 s or less,
// otherwise 30 s less, at most one day.
std::chrono::seconds token_lifetime(std::uint64_t expires_in_seconds);

// The one connection to the store, shared by reference count: the channel, the settings and the
// bearer-token cache behind an asynchronous lock.
class DrevonSink {
 public:
  // A sink on an open channel with an empty token cache. `executor` runs nothing by itself; it
  // is the default executor of the token lock.
  DrevonSink(boost::asio::any_io_executor executor, std::shared_ptr<grpc::Channel> channel,
             ClientConfig settings, DrevonTiming timing = {});
  DrevonSink(const DrevonSink&) = delete;
  DrevonSink& operator=(const DrevonSink&) = delete;

  // The channel; every call works on its own copy.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  const ClientConfig& settings() const { return settings_; }
  const DrevonTiming& timing() const { return timing_; }

 private:
  friend boost::asio::awaitable<Result<std::string>> current_token(
      std::shared_ptr<DrevonSink> sink);
  friend boost::asio::awaitable<void> invalidate_token(std::shared_ptr<DrevonSink> sink);

  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  // A channel of capacity 1 used as a mutex: a send takes the lock, a receive gives it back.
  using TokenLock =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<grpc::Channel> channel_;
  const ClientConfig settings_;
  const DrevonTiming timing_;
  TokenLock token_lock_;
  std::optional<CachedToken> token_;  // only touched while the lock is held
};

// Checks the endpoint against the HTTPS rule, sets up TLS (roots from SSL_CERT_FILE,
// SSL_CERT_DIR or the system bundle) and connects now; fails when the store cannot be reached,
// TLS fails, or `timing.connect_limit` passes. Blocks: call it before the io_context serves.
Result<std::shared_ptr<DrevonSink>> connect(boost::asio::any_io_executor executor,
                                            ClientConfig settings, DrevonTiming timing = {});

// The bearer token: the cached one while it is valid, else a new one from the store's
// credential exchange (one exchange at a time; concurrent callers wait for it and share its
// token). Fails with the exchange's gRPC status as a store status, or with a plain error when
// the exchange runs out of `timing.exchange_limit`; the cache is then left as it was.
boost::asio::awaitable<Result<std::string>> current_token(std::shared_ptr<DrevonSink> sink);

// Empties the token cache: the next current_token exchanges the credentials again.
boost::asio::awaitable<void> invalidate_token(std::shared_ptr<DrevonSink> sink);

}  // namespace tarn
