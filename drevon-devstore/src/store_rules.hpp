// The store's own rules, apart from how calls reach them: the credential exchange and the bearer
// tokens it issues, the outcomes of a BulkWrite, and the put sequence with its single-use tokens
// and bounds. Every method is safe to call from any gRPC thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "drevon/devstore.hpp"
#include "drevon/v1/drevon.pb.h"
#include "object_files.hpp"

namespace drevon::devstore::detail {

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, 32>;

class StoreRules {
 public:
  // `options` (with its clock set) must outlive the rules.
  StoreRules(const Options& options, ObjectFiles files);
  StoreRules(const StoreRules&) = delete;
  StoreRules& operator=(const StoreRules&) = delete;

  // -- Credentials and bearer tokens -----------------------------------------------------------
  // Answers ExchangeClientCredentials: the configured id and secret (compared in constant time)
  // give a fresh token; anything else is UNAUTHENTICATED.
  grpc::Status exchange(const v1::ExchangeClientCredentialsRequest& request,
                        v1::AccessToken& response);
  // Checks the `authorization` value of an ObjectService call: "Bearer " and a valid token.
  grpc::Status authorize(const std::optional<std::string>& authorization);
  void revoke_all_tokens();
  std::size_t valid_token_count();

  // -- Objects ---------------------------------------------------------------------------------
  // Stores the items of a BulkWrite: one outcome per item, a receipt or a failure.
  v1::BulkWriteResponse bulk_write(const v1::BulkWriteRequest& request);
  // The put sequence. `put` reads the whole stream and tells `seen` of every message as read.
  grpc::Status start_put(const v1::StartPutRequest& request, v1::PutToken& response);
  grpc::Status put(grpc::ServerContext& context,
                   grpc::ServerReaderInterface<v1::PutRequest>& reader,
                   const std::function<void(const v1::PutRequest&)>& seen, v1::PutToken& response);
  grpc::Status put_end(const v1::PutToken& token, v1::MutationReceipt& response);
  std::size_t pending_put_count();
  // The most puts that were pending at once since the last reset_peak_pending_puts.
  std::size_t peak_pending_put_count();
  void reset_peak_pending_puts();

  const ObjectFiles& files() const { return files_; }

 private:
  struct TokenEntry {
    Clock::time_point expiry;
    std::uint64_t serial = 0;
  };

  struct PendingPut {
    v1::ObjectRef object;
    v1::PutToken token;     // the token that moves this put on (first, then second)
    bool streamed = false;  // Put has finished; waiting for PutEnd with `token`
    bool busy = false;      // a Put stream or PutEnd is working on it
    std::string data;
    Clock::time_point expiry;
  };

  Clock::time_point now() const { return options_.clock(); }
  std::optional<std::string> issue_token();
  void purge_tokens_locked(Clock::time_point now_time);
  // Reads the stream of one Put call into its pending put (claimed as busy), checking tokens and
  // bounds.
  grpc::Status receive(grpc::ServerContext& context,
                       grpc::ServerReaderInterface<v1::PutRequest>& reader,
                       const std::function<void(const v1::PutRequest&)>& seen,
                       std::shared_ptr<PendingPut>& put);
  void purge_puts_locked(Clock::time_point now_time);
  void drop_put_locked(const std::shared_ptr<PendingPut>& put);
  v1::PutToken make_put_token(const std::string& value) const;
  v1::MutationReceipt make_receipt();

  const Options& options_;
  const ObjectFiles files_;
  const std::optional<Digest> id_digest_;
  const std::optional<Digest> secret_digest_;
  std::atomic<std::uint64_t> version_{0};

  std::mutex tokens_mutex_;
  std::map<Digest, TokenEntry> tokens_;  // guarded by tokens_mutex_
  std::uint64_t token_serial_ = 0;       // guarded by tokens_mutex_

  std::mutex puts_mutex_;
  // By the value of the token that moves each put on. Guarded by puts_mutex_, like every
  // PendingPut in it and pending_bytes_.
  std::unordered_map<std::string, std::shared_ptr<PendingPut>> puts_;
  std::size_t pending_bytes_ = 0;
  std::size_t peak_pending_puts_ = 0;  // guarded by puts_mutex_
};

}  // namespace drevon::devstore::detail
