// The store connection and its bearer-token cache.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "counted_call.hpp"
#include "drevon/client.hpp"
#include "status_code.hpp"
#include "stubs.hpp"
#include "tarn/drevon.hpp"

namespace tarn {
namespace asio = boost::asio;

namespace {

// Gives the token lock back when the holder's scope ends, however it ends.
class TokenLockHolder {
 public:
  // Build this only after a send on the same channel has succeeded: it takes no lock itself.
  explicit TokenLockHolder(
      asio::experimental::concurrent_channel<void(boost::system::error_code)>& lock)
      : lock_(lock) {}
  // A copy would give the lock back twice, and the second receive could take out the message of
  // the next holder, letting two coroutines in at once.
  TokenLockHolder(const TokenLockHolder&) = delete;
  TokenLockHolder& operator=(const TokenLockHolder&) = delete;
  ~TokenLockHolder() {
    // Takes the holder's one message out of the buffer, which lets a waiting send complete. A
    // destructor cannot suspend, so this is the form that never waits.
    lock_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)>& lock_;
};

}  // namespace

std::chrono::seconds token_lifetime(std::uint64_t expires_in_seconds) {
  constexpr std::uint64_t kMargin = 30;
  constexpr std::uint64_t kOneDay = 86'400;
  if (expires_in_seconds <= kMargin)
    return std::chrono::seconds(1);
  // The branch above keeps the subtraction from wrapping below zero, and the cap is applied before
  // the value becomes a signed count of seconds. So 31 gives 1, 3600 gives 3570, and 86,430 or
  // more gives 86,400.
  return std::chrono::seconds(std::min(expires_in_seconds - kMargin, kOneDay));
}

// The stub is made from the member channel_, which is initialised first by declaration order; the
// parameter has been moved from by then. The lock channel starts with an empty buffer, which means
// unlocked.
DrevonSink::DrevonSink(asio::any_io_executor executor, std::shared_ptr<grpc::Channel> channel,
                       ClientConfig settings, DrevonTiming timing)
    : channel_(std::move(channel)),
      settings_(std::move(settings)),
      timing_(std::move(timing)),
      stubs_(std::make_shared<const Stubs>(
          Stubs{std::make_shared<drevon::v1::ObjectService::Stub>(channel_)})),
      token_lock_(std::move(executor), 1) {}

namespace {

Result<std::shared_ptr<DrevonSink>> make_sink(asio::any_io_executor executor, ClientConfig settings,
                                              DrevonTiming timing, bool connect_now) {
  auto endpoint = drevon::parse_endpoint(settings.endpoint);
  if (!endpoint)
    return unexpected(std::move(endpoint).error());
  drevon::ChannelOptions options;
  options.connect_limit = timing.connect_limit;
  options.connect_now = connect_now;
  auto channel = drevon::open_channel(*endpoint, options);
  if (!channel)
    return unexpected(std::move(channel).error());
  return std::make_shared<DrevonSink>(std::move(executor), std::move(*channel), std::move(settings),
                                      std::move(timing));
}

}  // namespace

Result<std::shared_ptr<DrevonSink>> connect(asio::any_io_executor executor, ClientConfig settings,
                                            DrevonTiming timing) {
  return make_sink(std::move(executor), std::move(settings), std::move(timing), true);
}

Result<std::shared_ptr<DrevonSink>> connect_later(asio::any_io_executor executor,
                                                  ClientConfig settings, DrevonTiming timing) {
  return make_sink(std::move(executor), std::move(settings), std::move(timing), false);
}

asio::awaitable<Result<std::string>> current_token(std::shared_ptr<DrevonSink> sink) {
  // A valid token costs no lock: it was published by the last holder that changed the cache.
  if (const auto published = sink->published_.load(std::memory_order_acquire);
      published && sink->timing_.now() < published->expiry) {
    co_return published->token;
  }

  auto [waited] = co_await sink->token_lock_.async_send(boost::system::error_code(),
                                                        asio::as_tuple(asio::use_awaitable));
  if (waited)
    co_return fail("waiting for the Drevon token lock ended");
  TokenLockHolder held(sink->token_lock_);

  // Looked at again under the lock: the previous holder may have exchanged the credentials while
  // this caller waited, and its token is then shared without a second exchange.
  if (sink->token_ && sink->timing_.now() < sink->token_->expiry)
    co_return sink->token_->token;

  // A token past its expiry stays in token_, so it counts as expired; invalidate_token and a new
  // sink leave it empty.
  telemetry::process().token_exchange(sink->token_ ? telemetry::TokenExchangeReason::expired
                                                   : telemetry::TokenExchangeReason::empty);
  drevon::v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(sink->settings_.client_id);
  request.set_client_secret(sink->settings_.client_secret);
  const CountedCall call(telemetry::StoreMethod::credential_exchange);
  auto answer = co_await drevon::exchange_client_credentials(
      sink->channel_, std::move(request),
      drevon::CallLimits{sink->timing_.exchange_limit, sink->timing_.reconnect_wait});
  // No value at all means the local limit ran out; a value holding an error is a gRPC status.
  if (!answer) {
    call.ended(telemetry::StoreOutcome::deadline);
    co_return fail(std::string(kExchangeDeadlineText));
  }
  if (!answer->has_value()) {
    call.ended_with_code(answer->error().error_code());
    co_return unexpected(store_status_of(answer->error()));
  }
  call.ended(telemetry::StoreOutcome::ok);
  drevon::v1::AccessToken& token = answer->value();
  const auto expiry = sink->timing_.now() + token_lifetime(token.expires_in_seconds());
  sink->token_ = DrevonSink::CachedToken{std::move(*token.mutable_access_token()), expiry};
  // A fresh object is published each time, so a reader that loaded the former one can finish with
  // it. The release store pairs with the acquire load at the top of this function.
  sink->published_.store(std::make_shared<const DrevonSink::CachedToken>(*sink->token_),
                         std::memory_order_release);
  co_return sink->token_->token;
}

asio::awaitable<void> invalidate_token(std::shared_ptr<DrevonSink> sink) {
  auto [waited] = co_await sink->token_lock_.async_send(boost::system::error_code(),
                                                        asio::as_tuple(asio::use_awaitable));
  // When the wait fails the lock is not held, so the cache must stay untouched.
  if (waited)
    co_return;
  TokenLockHolder held(sink->token_lock_);
  sink->token_.reset();
  // Both copies have to go: with only token_ cleared, the lock-free path of current_token would
  // keep returning the old token until its expiry.
  sink->published_.store(nullptr, std::memory_order_release);
}

void reconnect_now(const DrevonSink& sink) {
  grpc::experimental::ChannelResetConnectionBackoff(sink.channel().get());
}

}  // namespace tarn
