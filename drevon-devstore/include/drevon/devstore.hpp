// The Drevon development store: a real local gRPC server for the drevon.v1 CredentialService and
// ObjectService, storing objects as files, with fault hooks and a record of what it received so
// that client tests can run against it in-process.
//
// Objects live under <root>/<tenant>/<bucket>/<key>; every stored object is written to a
// temporary file in its directory, fsync'd, renamed into place and the directory fsync'd before
// the store answers with a receipt. Directories are created 0700 and files 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "drevon/v1/drevon.pb.h"
#include "tarn/error.hpp"

namespace drevon::devstore {

// The store's methods, for counters and fault hooks.
enum class Method {
  ExchangeClientCredentials,
  BulkWrite,
  StartPut,
  Put,
  PutEnd,
};
inline constexpr Method kAllMethods[] = {Method::ExchangeClientCredentials, Method::BulkWrite,
                                         Method::StartPut, Method::Put, Method::PutEnd};

// "ExchangeClientCredentials", "BulkWrite", "StartPut", "Put", "PutEnd".
std::string_view method_name(Method method);
// The method of one of the names above (exact spelling), or nullopt.
std::optional<Method> parse_method(std::string_view name);
// A gRPC status code from its name ("UNAVAILABLE") or its number ("14"), or nullopt.
std::optional<grpc::StatusCode> parse_status_code(std::string_view text);

struct TlsOptions {
  std::string cert_chain_pem;   // the server certificate chain, PEM
  std::string private_key_pem;  // its private key, PEM
};

struct Options {
  // host:port. The host must be a numeric loopback address (127.0.0.0/8 or [::1]) unless TLS is
  // on. Port 0 picks a free port; DevStore::port() reports it.
  std::string listen_address = "127.0.0.1:50051";
  // Where objects are stored; created (0700) when missing.
  std::filesystem::path root;
  // Whether writes are fsync'd before the store answers. Benchmarks only may turn it off, so
  // that the disk does not bound what they measure; objects are then not durable.
  bool fsync = true;
  // Serve TLS with this certificate and key when set; no client certificate is asked for.
  std::optional<TlsOptions> tls;
  // The one client allowed to exchange credentials. Both must be non-empty.
  std::string client_id = "tarn-dev";
  std::string client_secret;
  // What `expires_in_seconds` announces, and how long the store accepts the token.
  std::uint64_t token_lifetime_seconds = 3600;
  // At most this many tokens are valid at once; the oldest is dropped when a new one would
  // exceed it (expired ones are dropped first).
  std::size_t max_tokens = 1024;
  // Bounds of the put sequence: bytes of one object (also the bound of one BulkWrite item),
  // concurrently pending puts, the bytes they may buffer together, and how long a PutToken lives.
  std::size_t max_object_bytes = 64u << 20;
  std::size_t max_pending_puts = 64;
  std::size_t max_pending_bytes = 256u << 20;
  std::chrono::seconds put_token_lifetime{300};
  // How many entries each received-message log keeps (the oldest are dropped). 0 records
  // nothing, which is what a long-running store wants.
  std::size_t record_capacity = 4096;
  // The store's monotonic clock (token and put expiry); tests may inject their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called when a call ends, with its method and status code (from gRPC's threads; must be
  // thread-safe and quick). Never given credentials.
  std::function<void(Method, grpc::StatusCode)> on_call_end;
};

// One call as the store saw it, recorded when the call ends.
struct CallRecord {
  Method method;
  // The value of the `authorization` metadata entry as received; nullopt when the call had none.
  std::optional<std::string> authorization;
  grpc::StatusCode status = grpc::StatusCode::OK;
};

// The answer of a crafted BulkWrite: made from the request.
using BulkWriteAnswer =
    std::function<drevon::v1::BulkWriteResponse(const drevon::v1::BulkWriteRequest& request)>;

// Shapes of outcomes for crafted BulkWrite answers.
enum class OutcomeShape {
  Receipt,  // a MutationReceipt
  Failure,  // a MutationFailure with a DrevonError
  Empty,    // neither
};
struct CraftedOutcome {
  std::uint32_t index = 0;
  OutcomeShape shape = OutcomeShape::Receipt;
};
// A BulkWriteResponse with exactly these outcomes, in this order.
drevon::v1::BulkWriteResponse craft_bulk_response(const std::vector<CraftedOutcome>& outcomes);

class DevStore {
 public:
  // Repeat a fault for every call until cleared.
  static constexpr int kAlways = -1;

  // Starts serving; the store is ready when this returns.
  static tarn::Result<std::unique_ptr<DevStore>> start(Options options);
  // Shuts down (see shutdown()).
  ~DevStore();
  DevStore(const DevStore&) = delete;
  DevStore& operator=(const DevStore&) = delete;

  // The bound port and "host:port" to connect to (IPv6 hosts in brackets).
  int port() const;
  std::string address() const;
  // Stops serving: new calls and held (hanging or delayed) calls end at once with UNAVAILABLE;
  // calls at work get up to 2 seconds to finish before gRPC cancels them; connections are
  // dropped. Idempotent; the destructor calls it.
  void shutdown();

  // -- Fault hooks (for any method; take effect for calls that arrive afterwards) ---------------
  // Ends the next `count` calls of `method` (kAlways: every call; 0: none) with `code` and
  // `message` before anything else is done (no authorization check, nothing stored). Replaces an
  // earlier fail_next of the same method. A delay still applies first.
  void fail_next(Method method, int count, grpc::StatusCode code,
                 std::string message = "devstore injected failure");
  // Holds every call of `method` for `delay` before handling it (zero clears). A call whose
  // client cancels, or a store that shuts down, ends the wait.
  void set_delay(Method method, std::chrono::milliseconds delay);
  // Holds the next `count` calls (kAlways: every call) of `method` until the client cancels
  // (CANCELLED) or the store shuts down.
  void hang(Method method, int count = kAlways);
  // Answers the next `count` BulkWrite calls (kAlways: every one) that pass the authorization
  // check with `answer(request)` instead of the store's own outcomes. With `store_items` the
  // items are also stored as usual first (the store's own outcomes are discarded).
  void answer_next_bulk_write(BulkWriteAnswer answer, int count = 1, bool store_items = false);
  // Removes every fault of one method, or of all methods. Calls already hanging keep hanging.
  void clear_faults(Method method);
  void clear_faults();
  // Every token issued so far stops being accepted.
  void revoke_all_tokens();

  // -- Observation ---------------------------------------------------------------------------
  // Calls that arrived, per method (counted on arrival, including refused ones).
  std::size_t call_count(Method method) const;
  // Waits until call_count(method) >= count; false on timeout.
  bool wait_for_call_count(Method method, std::size_t count,
                           std::chrono::milliseconds timeout) const;
  // Calls of `method` currently held by hang().
  std::size_t hanging_calls(Method method) const;
  // Waits until hanging_calls(method) == count (0: every held call has ended); false on timeout.
  bool wait_for_hanging(Method method, std::size_t count, std::chrono::milliseconds timeout) const;
  // Every call, in the order the calls ended (at most record_capacity).
  std::vector<CallRecord> calls() const;
  // The messages as received, in order of arrival (each list at most record_capacity long),
  // including calls that a fault or the authorization check refused. The exchange requests hold
  // the client secret as sent: they stay in memory and are never written anywhere.
  std::vector<drevon::v1::ExchangeClientCredentialsRequest> exchange_requests() const;
  std::vector<drevon::v1::BulkWriteRequest> bulk_write_requests() const;
  std::vector<drevon::v1::StartPutRequest> start_put_requests() const;
  // One entry per Put call: the stream's messages in the order the store read them (a stream
  // refused before reading is recorded empty).
  std::vector<std::vector<drevon::v1::PutRequest>> put_streams() const;
  std::vector<drevon::v1::PutToken> put_end_requests() const;
  // Forgets every recorded call, message and counter (the peak of pending puts starts again from
  // those pending now).
  void clear_records();

  // Tokens the store currently accepts.
  std::size_t valid_token_count() const;
  // Puts started (StartPut) or streamed (Put) but not yet ended.
  std::size_t pending_put_count() const;
  // The most puts that were pending at once (StartPut to PutEnd) since the store started or
  // clear_records was last called.
  std::size_t peak_pending_put_count() const;

  // -- Stored objects ------------------------------------------------------------------------
  // The bytes of a stored object, or nullopt when there is none (or the reference is invalid).
  std::optional<std::string> read_object(const std::string& tenant, const std::string& bucket,
                                         const std::string& key) const;
  // Keys of the objects stored in one bucket, sorted.
  std::vector<std::string> list_keys(const std::string& tenant, const std::string& bucket) const;

  class Impl;

 private:
  explicit DevStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drevon::devstore
