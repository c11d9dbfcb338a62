// The collector's connection to the Drevon store: connection settings, the shared store
// connection (DrevonSink) with its bearer-token cache, failure categories, and the two writes of
// stored objects, bulk_write (one group in one call) and write_object (one object through the
// put sequence), with deadlines, retries and strict answer checks.
//
// This layer knows objects (a key and a body) and nothing of what a record is: which objects a
// metric export, a span or a log record becomes, and how they are grouped, is the record
// writer's business (tarn/record_writer.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tarn/error.hpp"
#include "tarn/stored_object.hpp"

namespace drevon::v1 {
class BulkWriteResponse;
}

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
  // The local limit on one store write attempt: one BulkWrite call, or one whole put sequence.
  std::chrono::milliseconds write_limit = std::chrono::seconds(20);
  // The pause after a failed write attempt 0; the pause after attempt n is this times 2^n
  // (200, 400, 800 ms by default).
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds(200);
  // How long a store call (write attempt or credential exchange) waits for a channel that is
  // reconnecting, for example after the store restarted, before it ends with UNAVAILABLE. The
  // channel is looked at this often during a call; a call on a connected channel runs to its
  // own limit.
  std::chrono::milliseconds reconnect_wait = std::chrono::seconds(2);
  // The clock that token expiries are read against.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// How long a token announced to live `expires_in_seconds` is used: 1 s for 30 s or less,
// otherwise 30 s less, at most one day.
std::chrono::seconds token_lifetime(std::uint64_t expires_in_seconds);

// The store connection: the one connection to the store, shared by reference count between the
// export handlers and the host task. It holds the channel, the settings and the bearer-token
// cache; the cache sits behind an asynchronous lock that only current_token and invalidate_token
// take, and never across a store write. (The name is the one the rest of the system and its
// documents use for this object.)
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

  // The ObjectService stub, made once on the channel; every write attempt makes its client on
  // it with that attempt's authorization.
  struct Stubs;
  const Stubs& stubs() const { return *stubs_; }

 private:
  friend boost::asio::awaitable<Result<std::string>> current_token(
      std::shared_ptr<DrevonSink> sink);
  friend boost::asio::awaitable<void> invalidate_token(std::shared_ptr<DrevonSink> sink);

  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  // A channel of capacity 1 used as a mutex: a send takes the lock, a receive gives it back.
  using TokenLock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<grpc::Channel> channel_;
  const ClientConfig settings_;
  const DrevonTiming timing_;
  std::shared_ptr<const Stubs> stubs_;
  TokenLock token_lock_;
  std::optional<CachedToken> token_;  // only touched while the lock is held
  // A copy of token_, published whenever the lock holder changes it: a caller that finds a
  // valid token here takes it without the lock.
  std::atomic<std::shared_ptr<const CachedToken>> published_;
};

// Checks the endpoint against the HTTPS rule, sets up TLS (roots from SSL_CERT_FILE,
// SSL_CERT_DIR or the system bundle) and connects now; fails when the store cannot be reached,
// TLS fails, or `timing.connect_limit` passes. Blocks: call it before the io_context serves.
Result<std::shared_ptr<DrevonSink>> connect(boost::asio::any_io_executor executor,
                                            ClientConfig settings, DrevonTiming timing = {});

// As connect, with the same endpoint rule and TLS set-up, but without connecting: the channel
// connects at its first call, and again after each failure, by itself. For a collector with a
// spool that starts while the store cannot be reached.
Result<std::shared_ptr<DrevonSink>> connect_later(boost::asio::any_io_executor executor,
                                                  ClientConfig settings, DrevonTiming timing = {});

// The bearer token: the cached one while it is valid (read without waiting for the lock), else a
// new one from the store's credential exchange (one exchange at a time, under the lock;
// concurrent callers wait for it and share its token). Fails with the exchange's gRPC status as
// a store status, or with a plain error when the exchange runs out of `timing.exchange_limit`;
// the cache is then left as it was.
boost::asio::awaitable<Result<std::string>> current_token(std::shared_ptr<DrevonSink> sink);

// The failure of a credential exchange that ran out of `timing.exchange_limit`.
inline constexpr std::string_view kExchangeDeadlineText = "Drevon credential exchange deadline";

// Empties the token cache: the next current_token exchanges the credentials again.
boost::asio::awaitable<void> invalidate_token(std::shared_ptr<DrevonSink> sink);

// ---------------------------------------------------------------------------------------------
// Store writes
//
// The only calls that write objects to the store. A write succeeds only when the store has
// accepted every object it was given; any other end is an error, and nothing is rolled back.
// Every attempt gets its token from current_token (a token failure ends the write at once), runs
// under the local `timing.write_limit`, and is retried (at most 4 attempts, pauses of
// `retry_pause` x 1, 2, 4) only for the codes DEADLINE_EXCEEDED, ABORTED, UNAVAILABLE and
// UNAUTHENTICATED (which first empties the token cache). A gRPC status or the local deadline is
// kept as a store status in the error's chain, so failure_category_of finds it. The sink holds
// no lock while it waits for the store or pauses; any number of writes may run at once.
// Every store call (each attempt, and each credential exchange) is counted in the process
// figures (tarn/telemetry.hpp) by method and outcome, with its duration; so are the retries.

// How a write may end sooner than the rules above say: for a write whose objects have another
// place to go when the store cannot take them now (the spool). The defaults are those rules.
struct WriteBounds {
  // false: a failure that may pass (DEADLINE_EXCEEDED, ABORTED, UNAVAILABLE, the local deadline)
  // ends the write at once, without the pauses and further attempts; UNAUTHENTICATED is still
  // retried with a new token.
  bool retry_transient = true;
  // false: a call fails at once (UNAVAILABLE) while the channel is not connected, as grpc's
  // calls do by default, instead of waiting up to reconnect_wait for it to connect again.
  bool wait_for_connection = true;
  // Above zero: the whole write (its token, its attempts and pauses) ends after this long with
  // DEADLINE_EXCEEDED kWriteBoundText; its call in flight is cancelled and has ended. The store
  // may still have taken the objects of a call it had received (under the same keys and bytes).
  std::chrono::milliseconds within{0};
};

// The status message of a write that ran out of WriteBounds::within.
inline constexpr std::string_view kWriteBoundText = "Drevon store did not answer in time";

// Asks the channel to try to connect now, instead of at the end of its reconnection backoff
// (after repeated failures grpc waits up to two minutes between attempts). Cheap; any thread.
void reconnect_now(const DrevonSink& sink);

// Whether `value` may be sent as a gRPC ASCII metadata value: no byte below 32 other than tab,
// and no byte 127.
bool is_valid_metadata_value(std::string_view value);

// Writes one group with one BulkWrite call (retried as above) and checks the answer, which is
// never retried: "Drevon bulk response is incomplete" (outcome count differs from item count),
// "Drevon bulk response has invalid item identity" (an index out of range or repeated), "Drevon
// rejected a metric point; export must be retried" (a failure outcome or none). The deadline
// status is DEADLINE_EXCEEDED "Drevon bulk write deadline". An empty group succeeds without a
// store call.
boost::asio::awaitable<Result<void>> bulk_write(std::shared_ptr<DrevonSink> sink,
                                                std::vector<StoredObject> group,
                                                WriteBounds bounds = {});

// The answer check of bulk_write for a call of `item_count` items, in the order given there.
Result<void> check_bulk_response(const drevon::v1::BulkWriteResponse& response,
                                 std::size_t item_count);

// Writes one object through the put sequence (StartPut, one Put chunk with the whole body,
// PutEnd), every retry from StartPut. The deadline status is DEADLINE_EXCEEDED "Drevon write
// deadline".
boost::asio::awaitable<Result<void>> write_object(std::shared_ptr<DrevonSink> sink, std::string key,
                                                  std::string body, WriteBounds bounds = {});

}  // namespace tarn
