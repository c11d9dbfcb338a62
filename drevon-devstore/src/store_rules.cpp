/*
 * Keeps two tables in memory, one of bearer tokens and one of unfinished puts, and hands finished
 * objects to ObjectFiles. A put moves through start_put, put and put_end: the first two answer
 * with a token, and the next step accepts only that one. Bearer tokens are keyed by their digest,
 * puts by the token that moves them on. Each table has its own mutex, and no method holds both.
 * Expired entries go when a later call purges the table, so nothing runs in the background. A
 * restart forgets all tokens and pending puts.
 */
#include "store_rules.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/hex.hpp"

namespace drevon::devstore::detail {
namespace {

using grpc::Status;
using grpc::StatusCode;

constexpr std::size_t kTokenBytes = 32;

// `bytes` random bytes as lowercase hex, or nullopt when the generator fails.
std::optional<std::string> random_hex(std::size_t bytes) {
  // The buffer caps a request at 64 bytes. Two digits stand for each byte, so kTokenBytes gives a
  // text of 64 characters.
  std::array<unsigned char, 64> buffer{};
  bytes = std::min(bytes, buffer.size());
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    return std::nullopt;
  return tarn::hex_text(std::string_view(reinterpret_cast<const char*>(buffer.data()), bytes));
}

std::optional<Digest> sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  // A digest of any other length would leave part of the array at zero, so it counts as a failure.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

// A store status keeps its own code and message, the number being taken as the gRPC code. Any
// other error becomes INTERNAL with its text.
Status status_of(const tarn::Error& error) {
  if (const tarn::StoreStatus* s = error.find_store_status())
    return Status(static_cast<StatusCode>(s->code), s->message);
  return Status(StatusCode::INTERNAL, error.text());
}

// The expiry counts as well as the value, so a client must send a put token back exactly as it got
// it.
bool same_token(const v1::PutToken& a, const v1::PutToken& b) {
  return a.value() == b.value() && a.expires_at().seconds() == b.expires_at().seconds() &&
         a.expires_at().nanos() == b.expires_at().nanos();
}

}  // namespace

// The configured credentials are digested once, here. Should that fail, the digest stays empty and
// every exchange answers INTERNAL.
StoreRules::StoreRules(const Options& options, ObjectFiles files)
    : options_(options),
      files_(std::move(files)),
      id_digest_(sha256(options.client_id)),
      secret_digest_(sha256(options.client_secret)) {}

// ---------------------------------------------------------------------------------------------
// Credentials and bearer tokens

Status StoreRules::exchange(const v1::ExchangeClientCredentialsRequest& request,
                            v1::AccessToken& response) {
  // Compare digests in constant time, both of them always.
  const auto id = sha256(request.client_id());
  const auto secret = sha256(request.client_secret());
  if (!id || !secret || !id_digest_ || !secret_digest_)
    return Status(StatusCode::INTERNAL, "cannot digest the credentials");
  // Hashing makes both sides 32 bytes whatever the client sent, as a memory comparison of fixed
  // length needs.
  const bool id_ok = CRYPTO_memcmp(id->data(), id_digest_->data(), id->size()) == 0;
  const bool secret_ok = CRYPTO_memcmp(secret->data(), secret_digest_->data(), id->size()) == 0;
  if (!(id_ok & secret_ok))
    return Status(StatusCode::UNAUTHENTICATED, "client credentials are not valid");
  auto token = issue_token();
  if (!token)
    return Status(StatusCode::INTERNAL, "cannot draw a token");
  response.set_access_token(*token);
  response.set_token_type("Bearer");
  response.set_expires_in_seconds(options_.token_lifetime_seconds);
  return Status::OK;
}

// Only the digest goes into the table; the plain token exists just in the returned string.
std::optional<std::string> StoreRules::issue_token() {
  auto token = random_hex(kTokenBytes);
  if (!token)
    return std::nullopt;
  auto digest = sha256(*token);
  if (!digest)
    return std::nullopt;
  // Lifetimes beyond ten years are held as ten years; the announcement stays as configured.
  const std::uint64_t seconds =
      std::min<std::uint64_t>(options_.token_lifetime_seconds, 10ull * 366 * 86400);
  std::lock_guard lock(tokens_mutex_);
  const auto now_time = now();
  purge_tokens_locked(now_time);
  // Makes room for one more entry, lowest serial first; a limit of 0 works as 1. With a limit of 2
  // and serials 4 and 5 held, 4 goes and the new token becomes 6. Serials order even tokens issued
  // at the same clock reading.
  while (!tokens_.empty() && tokens_.size() >= std::max<std::size_t>(options_.max_tokens, 1)) {
    auto oldest = std::min_element(
        tokens_.begin(), tokens_.end(),
        [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
    tokens_.erase(oldest);
  }
  // The cap of 316,224,000 seconds keeps the signed cast exact and the sum within the clock's
  // range.
  tokens_[*digest] = TokenEntry{now_time + std::chrono::seconds(static_cast<std::int64_t>(seconds)),
                                ++token_serial_};
  return token;
}

Status StoreRules::authorize(const std::optional<std::string>& authorization) {
  static constexpr std::string_view kScheme = "Bearer ";
  if (!authorization)
    return Status(StatusCode::UNAUTHENTICATED, "missing authorization");
  // The match is exact: "bearer " in lower case is refused, and a second space would become part
  // of the token.
  if (!std::string_view(*authorization).starts_with(kScheme))
    return Status(StatusCode::UNAUTHENTICATED, "authorization is not a bearer token");
  const auto digest = sha256(std::string_view(*authorization).substr(kScheme.size()));
  if (!digest)
    return Status(StatusCode::INTERNAL, "cannot digest the token");
  std::lock_guard lock(tokens_mutex_);
  const auto now_time = now();
  purge_tokens_locked(now_time);
  auto it = tokens_.find(*digest);
  if (it == tokens_.end() || !(now_time < it->second.expiry))
    return Status(StatusCode::UNAUTHENTICATED, "bearer token is not valid");
  return Status::OK;
}

// A token ends at its expiry, not after it: issued at 0 with 600 seconds, it passes at 599 and is
// gone at 600.
void StoreRules::purge_tokens_locked(Clock::time_point now_time) {
  std::erase_if(tokens_, [&](const auto& entry) { return !(now_time < entry.second.expiry); });
}

void StoreRules::revoke_all_tokens() {
  std::lock_guard lock(tokens_mutex_);
  tokens_.clear();
}

std::size_t StoreRules::valid_token_count() {
  std::lock_guard lock(tokens_mutex_);
  purge_tokens_locked(now());
  return tokens_.size();
}

// ---------------------------------------------------------------------------------------------
// Objects

v1::MutationReceipt StoreRules::make_receipt() {
  v1::MutationReceipt receipt;
  // The object is already stored when a receipt is made, so a failed generator gives a fixed id
  // instead of an error.
  receipt.set_command_id(random_hex(16).value_or("devstore"));
  receipt.set_version(++version_);
  return receipt;
}

v1::BulkWriteResponse StoreRules::bulk_write(const v1::BulkWriteRequest& request) {
  v1::BulkWriteResponse response;
  auto refuse = [](v1::BulkOutcome* outcome, StatusCode code, std::string_view symbol,
                   std::string message) {
    v1::DrevonError* error = outcome->mutable_failure()->mutable_error();
    error->set_code(static_cast<int>(code));
    error->set_symbol(std::string(symbol));
    error->set_message(std::move(message));
  };
  // Refuse what cannot be stored, then write the rest together.
  std::vector<ObjectFiles::ObjectData> writes;
  // Runs parallel to `writes`. The pointers stay good while outcomes are added, because a repeated
  // message field does not move its elements.
  std::vector<v1::BulkOutcome*> write_outcomes;
  for (int i = 0; i < request.items_size(); ++i) {
    const v1::BulkWriteItem& item = request.items(i);
    v1::BulkOutcome* outcome = response.add_outcomes();
    outcome->set_index(static_cast<std::uint32_t>(i));
    if (item.operation_case() != v1::BulkWriteItem::kWrite) {
      refuse(outcome, StatusCode::INVALID_ARGUMENT, "unsupported_operation",
             "only object writes are accepted");
      continue;
    }
    const v1::ObjectRef& ref = item.write().object();
    if (auto valid = check_object_ref(ref.tenant(), ref.bucket(), ref.key()); !valid) {
      refuse(outcome, StatusCode::INVALID_ARGUMENT, "invalid_object_ref", valid.error().text());
      continue;
    }
    if (item.write().body().size() > options_.max_object_bytes) {
      refuse(outcome, StatusCode::RESOURCE_EXHAUSTED, "object_too_large", "object is too large");
      continue;
    }
    // These are views into the request, which outlives the write_all call below.
    writes.push_back({ref.tenant(), ref.bucket(), ref.key(), item.write().body()});
    write_outcomes.push_back(outcome);
  }
  auto results = files_.write_all(writes);
  // Results follow `writes`, not the request. If item 1 of 0, 1, 2 was refused, results[1] belongs
  // to the outcome with index 2.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      *write_outcomes[i]->mutable_receipt() = make_receipt();
      continue;
    }
    refuse(write_outcomes[i], status_of(results[i].error()).error_code(), "write_failed",
           results[i].error().text());
  }
  return response;
}

v1::PutToken StoreRules::make_put_token(const std::string& value) const {
  v1::PutToken token;
  token.set_value(value);
  // The client is told wall-clock time. The expiry that purging compares is taken separately, from
  // the configured clock.
  const auto expires = std::chrono::system_clock::now() + options_.put_token_lifetime;
  const auto since_epoch = expires.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  token.mutable_expires_at()->set_seconds(seconds.count());
  // What is left after whole seconds: 12.25 seconds become 12 and 250000000.
  token.mutable_expires_at()->set_nanos(static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
  return token;
}

Status StoreRules::start_put(const v1::StartPutRequest& request, v1::PutToken& response) {
  const v1::ObjectRef& ref = request.object();
  if (auto valid = check_object_ref(ref.tenant(), ref.bucket(), ref.key()); !valid)
    return status_of(valid.error());
  auto value = random_hex(kTokenBytes);
  if (!value)
    return Status(StatusCode::INTERNAL, "cannot draw a put token");

  auto put = std::make_shared<PendingPut>();
  put->object = ref;
  put->token = make_put_token(*value);
  {
    std::lock_guard lock(puts_mutex_);
    const auto now_time = now();
    // Purging first keeps expired puts from using up the limit.
    purge_puts_locked(now_time);
    if (puts_.size() >= options_.max_pending_puts)
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many pending puts");
    put->expiry = now_time + options_.put_token_lifetime;
    puts_[*value] = put;
    peak_pending_puts_ = std::max(peak_pending_puts_, puts_.size());
  }
  response = put->token;
  return Status::OK;
}

Status StoreRules::put(grpc::ServerContext& context,
                       grpc::ServerReaderInterface<v1::PutRequest>& reader,
                       const std::function<void(const v1::PutRequest&)>& seen,
                       v1::PutToken& response) {
  std::shared_ptr<PendingPut> put;
  Status status = receive(context, reader, seen, put);
  std::optional<std::string> next;
  if (status.ok()) {
    next = random_hex(kTokenBytes);
    if (!next)
      status = Status(StatusCode::INTERNAL, "cannot draw a put token");
  }
  std::lock_guard lock(puts_mutex_);
  // A failure after the put was claimed ends it, and the client must begin again with start_put.
  // If the first message's token was refused, `put` is still null and the table stays as it was.
  if (put && !status.ok()) {
    drop_put_locked(put);
  } else if (put) {
    // The old key is read from put->token, so this must come before the token is replaced.
    puts_.erase(put->token.value());
    put->token = make_put_token(*next);
    put->streamed = true;
    put->busy = false;
    put->expiry = now() + options_.put_token_lifetime;
    puts_[*next] = put;
    response = put->token;
  }
  return status;
}

Status StoreRules::receive(grpc::ServerContext& context,
                           grpc::ServerReaderInterface<v1::PutRequest>& reader,
                           const std::function<void(const v1::PutRequest&)>& seen,
                           std::shared_ptr<PendingPut>& put) {
  v1::PutRequest message;
  while (reader.Read(&message)) {
    seen(message);
    // The lock is taken anew for each message, so a slow client does not hold up other puts while
    // its stream is read.
    std::lock_guard lock(puts_mutex_);
    if (!put) {
      purge_puts_locked(now());
      auto it = puts_.find(message.token().value());
      if (it == puts_.end() || it->second->streamed || it->second->busy ||
          !same_token(it->second->token, message.token()))
        return Status(StatusCode::FAILED_PRECONDITION, "put token is not valid");
      put = it->second;
      // From here no second stream can claim the put and no purge can remove it, however long the
      // stream runs.
      put->busy = true;
    } else if (!same_token(put->token, message.token())) {
      return Status(StatusCode::INVALID_ARGUMENT, "put stream changes its token");
    }
    const std::size_t size = message.data().size();
    // Subtracting cannot wrap, since the held data never exceeds the limit, whereas a sum might
    // overflow. With a limit of 10 and 7 held, a message of 4 is refused.
    if (size > options_.max_object_bytes - put->data.size())
      return Status(StatusCode::RESOURCE_EXHAUSTED, "object is too large");
    if (size > options_.max_pending_bytes - pending_bytes_)
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many bytes pending");
    // The total and the data grow under one lock, so whoever removes the put can subtract
    // data.size() exactly.
    pending_bytes_ += size;
    put->data += message.data();
  }
  if (!put)
    return Status(StatusCode::INVALID_ARGUMENT, "put stream carried no message");
  // Read also returns false when the call breaks off, so a cancelled stream must not pass for a
  // complete one.
  if (context.IsCancelled())
    return Status(StatusCode::CANCELLED, "call cancelled by the client");
  return Status::OK;
}

Status StoreRules::put_end(const v1::PutToken& token, v1::MutationReceipt& response) {
  std::shared_ptr<PendingPut> put;
  {
    std::lock_guard lock(puts_mutex_);
    purge_puts_locked(now());
    auto it = puts_.find(token.value());
    if (it != puts_.end() && it->second->streamed && !it->second->busy &&
        same_token(it->second->token, token)) {
      put = it->second;
      // The token is spent here, even if the write below fails. The file work then runs without
      // the lock.
      puts_.erase(it);
      pending_bytes_ -= put->data.size();
    }
  }
  if (!put)
    return Status(StatusCode::FAILED_PRECONDITION, "put token is not valid");
  // The put has left the table: nobody else reaches it any more.
  auto written =
      files_.write(put->object.tenant(), put->object.bucket(), put->object.key(), put->data);
  if (!written)
    return status_of(written.error());
  response = make_receipt();
  return Status::OK;
}

void StoreRules::purge_puts_locked(Clock::time_point now_time) {
  for (auto it = puts_.begin(); it != puts_.end();) {
    const std::shared_ptr<PendingPut>& put = it->second;
    if (!put->busy && !(now_time < put->expiry)) {
      // Must precede the erase, because `put` refers to the pointer inside the entry.
      pending_bytes_ -= put->data.size();
      it = puts_.erase(it);
    } else {
      ++it;
    }
  }
}

void StoreRules::drop_put_locked(const std::shared_ptr<PendingPut>& put) {
  auto it = puts_.find(put->token.value());
  // Bytes are given back only when this very put is still in the table, so they cannot be
  // subtracted twice.
  if (it != puts_.end() && it->second == put) {
    puts_.erase(it);
    pending_bytes_ -= put->data.size();
  }
}

std::size_t StoreRules::pending_put_count() {
  std::lock_guard lock(puts_mutex_);
  purge_puts_locked(now());
  return puts_.size();
}

std::size_t StoreRules::peak_pending_put_count() {
  std::lock_guard lock(puts_mutex_);
  return peak_pending_puts_;
}

void StoreRules::reset_peak_pending_puts() {
  std::lock_guard lock(puts_mutex_);
  purge_puts_locked(now());
  // Puts still pending count towards the new peak, so it starts from their number and not from
  // zero.
  peak_pending_puts_ = puts_.size();
}

}  // namespace drevon::devstore::detail
