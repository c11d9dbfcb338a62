#include "drevon/devstore.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "drevon/v1/drevon.grpc.pb.h"
#include "object_files.hpp"
#include "tarn/hex.hpp"
#include "tarn/loopback.hpp"

namespace drevon::devstore {
namespace {

namespace v1 = drevon::v1;
using Clock = std::chrono::steady_clock;
using grpc::Status;
using grpc::StatusCode;

constexpr std::size_t kMethodCount = std::size(kAllMethods);
constexpr std::size_t kTokenBytes = 32;
// How often a held call looks whether its client has gone.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How long shutdown lets calls in progress finish before cancelling them.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr int kClientMessageLimit = 75'497'472;

std::size_t slot(Method method) {
  return static_cast<std::size_t>(method);
}

// `bytes` random bytes as lowercase hex, or nullopt when the generator fails.
std::optional<std::string> random_hex(std::size_t bytes) {
  std::array<unsigned char, 64> buffer{};
  bytes = std::min(bytes, buffer.size());
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    return std::nullopt;
  return tarn::hex_text(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), bytes));
}

using Digest = std::array<unsigned char, 32>;

std::optional<Digest> sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
};

tarn::Result<ListenAddress> parse_listen_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return tarn::fail("listen address must be host:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int value = -1;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
      value < 0 || value > 65535)
    return tarn::fail("listen address must be host:port");
  return ListenAddress{std::string(host), value};
}

std::string join_host_port(const std::string& host, int port) {
  if (host.find(':') != std::string::npos)
    return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Status status_of(const tarn::Error& error) {
  if (const tarn::StoreStatus* s = error.find_store_status())
    return Status(static_cast<StatusCode>(s->code), s->message);
  return Status(StatusCode::INTERNAL, error.text());
}

bool same_token(const v1::PutToken& a, const v1::PutToken& b) {
  return a.value() == b.value() && a.expires_at().seconds() == b.expires_at().seconds() &&
         a.expires_at().nanos() == b.expires_at().nanos();
}

// Takes one use of a fault counter: > 0 counts down, kAlways stays.
bool take(int& remaining) {
  if (remaining == 0)
    return false;
  if (remaining > 0)
    --remaining;
  return true;
}

template <class T>
void push_bounded(std::deque<T>& list, T value, std::size_t capacity) {
  if (capacity == 0)
    return;
  while (list.size() >= capacity)
    list.pop_front();
  list.push_back(std::move(value));
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::ExchangeClientCredentials:
      return "ExchangeClientCredentials";
    case Method::BulkWrite:
      return "BulkWrite";
    case Method::StartPut:
      return "StartPut";
    case Method::Put:
      return "Put";
    case Method::PutEnd:
      return "PutEnd";
  }
  return "unknown";
}

std::optional<Method> parse_method(std::string_view name) {
  for (Method method : kAllMethods) {
    if (method_name(method) == name)
      return method;
  }
  return std::nullopt;
}

std::optional<grpc::StatusCode> parse_status_code(std::string_view text) {
  static constexpr std::pair<std::string_view, StatusCode> kNames[] = {
      {"OK", StatusCode::OK},
      {"CANCELLED", StatusCode::CANCELLED},
      {"UNKNOWN", StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", StatusCode::FAILED_PRECONDITION},
      {"ABORTED", StatusCode::ABORTED},
      {"OUT_OF_RANGE", StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", StatusCode::UNIMPLEMENTED},
      {"INTERNAL", StatusCode::INTERNAL},
      {"UNAVAILABLE", StatusCode::UNAVAILABLE},
      {"DATA_LOSS", StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", StatusCode::UNAUTHENTICATED},
  };
  for (const auto& [name, code] : kNames) {
    if (name == text)
      return code;
  }
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 0 &&
      value <= 16)
    return static_cast<StatusCode>(value);
  return std::nullopt;
}

v1::BulkWriteResponse craft_bulk_response(const std::vector<CraftedOutcome>& outcomes) {
  v1::BulkWriteResponse response;
  for (const CraftedOutcome& crafted : outcomes) {
    v1::BulkOutcome* outcome = response.add_outcomes();
    outcome->set_index(crafted.index);
    switch (crafted.shape) {
      case OutcomeShape::Receipt:
        outcome->mutable_receipt()->set_command_id("crafted");
        outcome->mutable_receipt()->set_version(1);
        break;
      case OutcomeShape::Failure: {
        v1::DrevonError* error = outcome->mutable_failure()->mutable_error();
        error->set_code(static_cast<int>(StatusCode::ABORTED));
        error->set_symbol("crafted_failure");
        error->set_message("crafted failure");
        break;
      }
      case OutcomeShape::Empty:
        break;
    }
  }
  return response;
}

// ---------------------------------------------------------------------------------------------

class DevStore::Impl {
 public:
  explicit Impl(Options options, detail::ObjectFiles files)
      : options_(std::move(options)), files_(std::move(files)) {
    if (!options_.clock)
      options_.clock = [] { return Clock::now(); };
  }

  tarn::Result<void> serve();
  void shutdown();

  class CredentialService;
  class ObjectService;
  class Call;

  Options options_;
  detail::ObjectFiles files_;
  std::unique_ptr<grpc::Service> credential_service_;
  std::unique_ptr<grpc::Service> object_service_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
  std::once_flag shutdown_once_;
  std::atomic<std::uint64_t> version_{0};

  struct MethodState {
    std::size_t calls = 0;
    std::size_t hanging = 0;
    int fail_remaining = 0;
    StatusCode fail_code = StatusCode::UNAVAILABLE;
    std::string fail_message;
    std::chrono::milliseconds delay{0};
    int hang_remaining = 0;
  };

  struct PendingPut {
    v1::ObjectRef object;
    v1::PutToken token;     // the token that moves this put on (first, then second)
    bool streamed = false;  // Put has finished; waiting for PutEnd with `token`
    bool busy = false;      // a Put stream or PutEnd is working on it
    std::string data;
    Clock::time_point expiry;
  };

  struct TokenEntry {
    Clock::time_point expiry;
    std::uint64_t serial = 0;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool shutting_down_ = false;
  std::size_t active_calls_ = 0;
  std::array<MethodState, kMethodCount> methods_{};
  BulkWriteAnswer bulk_answer_;
  int bulk_answer_remaining_ = 0;
  bool bulk_answer_stores_ = false;

  std::map<Digest, TokenEntry> tokens_;
  std::uint64_t token_serial_ = 0;

  std::unordered_map<std::string, std::shared_ptr<PendingPut>> puts_;  // by token value
  std::size_t pending_bytes_ = 0;

  std::deque<CallRecord> calls_;
  std::deque<v1::ExchangeClientCredentialsRequest> exchanges_;
  std::deque<v1::BulkWriteRequest> bulk_writes_;
  std::deque<v1::StartPutRequest> start_puts_;
  std::deque<std::shared_ptr<std::vector<v1::PutRequest>>> put_streams_;
  std::deque<v1::PutToken> put_ends_;

  Clock::time_point now() const { return options_.clock(); }

  // Applies the method's faults to a call that just arrived: OK to go on, or the status to end
  // the call with.
  Status admit(Method method, grpc::ServerContext* context);
  Status authorize(const std::optional<std::string>& authorization);
  std::optional<std::string> issue_token();
  void purge_tokens_locked(Clock::time_point now);
  void purge_puts_locked(Clock::time_point now);
  void drop_put_locked(const std::shared_ptr<PendingPut>& put);
  v1::MutationReceipt make_receipt();
  v1::PutToken make_put_token(const std::string& value);
  v1::BulkWriteResponse store_items(const v1::BulkWriteRequest& request);
};

// The bookkeeping of one call: counted and faulted on arrival, recorded when it ends.
class DevStore::Impl::Call {
 public:
  Call(Impl& impl, Method method, grpc::ServerContext* context)
      : impl_(impl), method_(method), context_(context) {
    {
      std::lock_guard lock(impl_.mutex_);
      ++impl_.active_calls_;
    }
    const auto& metadata = context->client_metadata();
    auto [begin, end] = metadata.equal_range("authorization");
    if (begin != end) {
      authorization_ = std::string(begin->second.data(), begin->second.size());
      repeated_authorization_ = std::next(begin) != end;
    }
  }

  ~Call() {
    std::lock_guard lock(impl_.mutex_);
    --impl_.active_calls_;
    impl_.changed_.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Status admit() { return impl_.admit(method_, context_); }
  Status authorize() {
    if (repeated_authorization_)
      return Status(StatusCode::UNAUTHENTICATED, "more than one authorization entry");
    return impl_.authorize(authorization_);
  }

  Status end(Status status) {
    {
      std::lock_guard lock(impl_.mutex_);
      push_bounded(impl_.calls_, CallRecord{method_, authorization_, status.error_code()},
                   impl_.options_.record_capacity);
    }
    if (impl_.options_.on_call_end)
      impl_.options_.on_call_end(method_, status.error_code());
    return status;
  }

 private:
  Impl& impl_;
  Method method_;
  grpc::ServerContext* context_;
  std::optional<std::string> authorization_;
  bool repeated_authorization_ = false;
};

Status DevStore::Impl::admit(Method method, grpc::ServerContext* context) {
  std::unique_lock lock(mutex_);
  MethodState& state = methods_[slot(method)];
  ++state.calls;
  changed_.notify_all();
  const auto delay = state.delay;
  const bool hang = take(state.hang_remaining);
  std::optional<Status> failure;
  if (take(state.fail_remaining) && state.fail_code != StatusCode::OK)
    failure = Status(state.fail_code, state.fail_message);

  if (delay.count() > 0) {
    const auto until = Clock::now() + delay;
    while (!shutting_down_ && !context->IsCancelled() && Clock::now() < until)
      changed_.wait_until(lock, std::min(until, Clock::now() + kPollInterval));
  }
  if (hang) {
    ++state.hanging;
    changed_.notify_all();
    while (!shutting_down_ && !context->IsCancelled())
      changed_.wait_for(lock, kPollInterval);
    --state.hanging;
  }
  if (shutting_down_)
    return Status(StatusCode::UNAVAILABLE, "store is shutting down");
  if (context->IsCancelled())
    return Status(StatusCode::CANCELLED, "call cancelled by the client");
  if (failure)
    return *failure;
  return Status::OK;
}

Status DevStore::Impl::authorize(const std::optional<std::string>& authorization) {
  static constexpr std::string_view kScheme = "Bearer ";
  if (!authorization)
    return Status(StatusCode::UNAUTHENTICATED, "missing authorization");
  if (!std::string_view(*authorization).starts_with(kScheme))
    return Status(StatusCode::UNAUTHENTICATED, "authorization is not a bearer token");
  const auto digest = sha256(std::string_view(*authorization).substr(kScheme.size()));
  if (!digest)
    return Status(StatusCode::INTERNAL, "cannot digest the token");
  std::lock_guard lock(mutex_);
  const auto now_time = now();
  purge_tokens_locked(now_time);
  auto it = tokens_.find(*digest);
  if (it == tokens_.end() || !(now_time < it->second.expiry))
    return Status(StatusCode::UNAUTHENTICATED, "bearer token is not valid");
  return Status::OK;
}

void DevStore::Impl::purge_tokens_locked(Clock::time_point now_time) {
  std::erase_if(tokens_, [&](const auto& entry) { return !(now_time < entry.second.expiry); });
}

std::optional<std::string> DevStore::Impl::issue_token() {
  auto token = random_hex(kTokenBytes);
  if (!token)
    return std::nullopt;
  auto digest = sha256(*token);
  if (!digest)
    return std::nullopt;
  // Lifetimes beyond ten years are held as ten years; the announcement stays as configured.
  const std::uint64_t seconds =
      std::min<std::uint64_t>(options_.token_lifetime_seconds, 10ull * 366 * 86400);
  std::lock_guard lock(mutex_);
  const auto now_time = now();
  purge_tokens_locked(now_time);
  while (!tokens_.empty() && tokens_.size() >= std::max<std::size_t>(options_.max_tokens, 1)) {
    auto oldest = std::min_element(
        tokens_.begin(), tokens_.end(),
        [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
    tokens_.erase(oldest);
  }
  tokens_[*digest] = TokenEntry{now_time + std::chrono::seconds(static_cast<std::int64_t>(seconds)),
                                ++token_serial_};
  return token;
}

void DevStore::Impl::purge_puts_locked(Clock::time_point now_time) {
  for (auto it = puts_.begin(); it != puts_.end();) {
    const std::shared_ptr<PendingPut>& put = it->second;
    if (!put->busy && !(now_time < put->expiry)) {
      pending_bytes_ -= put->data.size();
      it = puts_.erase(it);
    } else {
      ++it;
    }
  }
}

void DevStore::Impl::drop_put_locked(const std::shared_ptr<PendingPut>& put) {
  auto it = puts_.find(put->token.value());
  if (it != puts_.end() && it->second == put) {
    puts_.erase(it);
    pending_bytes_ -= put->data.size();
  }
}

v1::MutationReceipt DevStore::Impl::make_receipt() {
  v1::MutationReceipt receipt;
  receipt.set_command_id(random_hex(16).value_or("devstore"));
  receipt.set_version(++version_);
  return receipt;
}

v1::PutToken DevStore::Impl::make_put_token(const std::string& value) {
  v1::PutToken token;
  token.set_value(value);
  const auto expires = std::chrono::system_clock::now() + options_.put_token_lifetime;
  const auto since_epoch = expires.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  token.mutable_expires_at()->set_seconds(seconds.count());
  token.mutable_expires_at()->set_nanos(static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
  return token;
}

v1::BulkWriteResponse DevStore::Impl::store_items(const v1::BulkWriteRequest& request) {
  v1::BulkWriteResponse response;
  auto refuse = [](v1::BulkOutcome* outcome, StatusCode code, std::string_view symbol,
                   std::string message) {
    v1::DrevonError* error = outcome->mutable_failure()->mutable_error();
    error->set_code(static_cast<int>(code));
    error->set_symbol(std::string(symbol));
    error->set_message(std::move(message));
  };
  // Refuse what cannot be stored, then write the rest together.
  std::vector<detail::ObjectFiles::ObjectData> writes;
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
    if (auto valid = detail::check_object_ref(ref.tenant(), ref.bucket(), ref.key()); !valid) {
      refuse(outcome, StatusCode::INVALID_ARGUMENT, "invalid_object_ref", valid.error().text());
      continue;
    }
    if (item.write().body().size() > options_.max_object_bytes) {
      refuse(outcome, StatusCode::RESOURCE_EXHAUSTED, "object_too_large", "object is too large");
      continue;
    }
    writes.push_back({ref.tenant(), ref.bucket(), ref.key(), item.write().body()});
    write_outcomes.push_back(outcome);
  }
  auto results = files_.write_all(writes);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      *write_outcomes[i]->mutable_receipt() = make_receipt();
      continue;
    }
    const tarn::StoreStatus* status = results[i].error().find_store_status();
    refuse(write_outcomes[i],
           status != nullptr ? static_cast<StatusCode>(status->code) : StatusCode::INTERNAL,
           "write_failed", results[i].error().text());
  }
  return response;
}

// ---------------------------------------------------------------------------------------------

class DevStore::Impl::CredentialService final : public v1::CredentialService::Service {
 public:
  explicit CredentialService(Impl& impl)
      : impl_(impl),
        id_digest_(sha256(impl.options_.client_id)),
        secret_digest_(sha256(impl.options_.client_secret)) {}

  Status ExchangeClientCredentials(grpc::ServerContext* context,
                                   const v1::ExchangeClientCredentialsRequest* request,
                                   v1::AccessToken* response) override {
    Call call(impl_, Method::ExchangeClientCredentials, context);
    {
      std::lock_guard lock(impl_.mutex_);
      push_bounded(impl_.exchanges_, *request, impl_.options_.record_capacity);
    }
    if (Status admitted = call.admit(); !admitted.ok())
      return call.end(admitted);
    // Compare digests in constant time, both of them always.
    const auto id = sha256(request->client_id());
    const auto secret = sha256(request->client_secret());
    if (!id || !secret || !id_digest_ || !secret_digest_)
      return call.end(Status(StatusCode::INTERNAL, "cannot digest the credentials"));
    const bool id_ok = CRYPTO_memcmp(id->data(), id_digest_->data(), id->size()) == 0;
    const bool secret_ok = CRYPTO_memcmp(secret->data(), secret_digest_->data(), id->size()) == 0;
    if (!(id_ok & secret_ok))
      return call.end(Status(StatusCode::UNAUTHENTICATED, "client credentials are not valid"));
    auto token = impl_.issue_token();
    if (!token)
      return call.end(Status(StatusCode::INTERNAL, "cannot draw a token"));
    response->set_access_token(*token);
    response->set_token_type("Bearer");
    response->set_expires_in_seconds(impl_.options_.token_lifetime_seconds);
    return call.end(Status::OK);
  }

 private:
  Impl& impl_;
  std::optional<Digest> id_digest_;
  std::optional<Digest> secret_digest_;
};

class DevStore::Impl::ObjectService final : public v1::ObjectService::Service {
 public:
  explicit ObjectService(Impl& impl) : impl_(impl) {}

  Status BulkWrite(grpc::ServerContext* context, const v1::BulkWriteRequest* request,
                   v1::BulkWriteResponse* response) override {
    Call call(impl_, Method::BulkWrite, context);
    {
      std::lock_guard lock(impl_.mutex_);
      push_bounded(impl_.bulk_writes_, *request, impl_.options_.record_capacity);
    }
    if (Status s = call.admit(); !s.ok())
      return call.end(s);
    if (Status s = call.authorize(); !s.ok())
      return call.end(s);
    BulkWriteAnswer answer;
    bool store = true;
    {
      std::lock_guard lock(impl_.mutex_);
      if (impl_.bulk_answer_ && take(impl_.bulk_answer_remaining_)) {
        answer = impl_.bulk_answer_;
        store = impl_.bulk_answer_stores_;
      }
    }
    if (store)
      *response = impl_.store_items(*request);
    if (answer) {
      try {
        *response = answer(*request);
      } catch (const std::exception&) {
        return call.end(Status(StatusCode::INTERNAL, "crafted answer failed"));
      }
    }
    return call.end(Status::OK);
  }

  Status StartPut(grpc::ServerContext* context, const v1::StartPutRequest* request,
                  v1::PutToken* response) override {
    Call call(impl_, Method::StartPut, context);
    {
      std::lock_guard lock(impl_.mutex_);
      push_bounded(impl_.start_puts_, *request, impl_.options_.record_capacity);
    }
    if (Status s = call.admit(); !s.ok())
      return call.end(s);
    if (Status s = call.authorize(); !s.ok())
      return call.end(s);
    const v1::ObjectRef& ref = request->object();
    if (auto valid = detail::check_object_ref(ref.tenant(), ref.bucket(), ref.key()); !valid)
      return call.end(status_of(valid.error()));
    auto value = random_hex(kTokenBytes);
    if (!value)
      return call.end(Status(StatusCode::INTERNAL, "cannot draw a put token"));

    auto put = std::make_shared<PendingPut>();
    put->object = ref;
    put->token = impl_.make_put_token(*value);
    std::optional<Status> refusal;
    {
      std::lock_guard lock(impl_.mutex_);
      const auto now_time = impl_.now();
      impl_.purge_puts_locked(now_time);
      if (impl_.puts_.size() >= impl_.options_.max_pending_puts)
        refusal = Status(StatusCode::RESOURCE_EXHAUSTED, "too many pending puts");
      if (!refusal) {
        put->expiry = now_time + impl_.options_.put_token_lifetime;
        impl_.puts_[*value] = put;
      }
    }
    if (refusal)
      return call.end(*refusal);
    *response = put->token;
    return call.end(Status::OK);
  }

  Status Put(grpc::ServerContext* context, grpc::ServerReader<v1::PutRequest>* reader,
             v1::PutToken* response) override {
    Call call(impl_, Method::Put, context);
    // This stream's record; it stays with the call even when the bounded record drops it.
    std::shared_ptr<std::vector<v1::PutRequest>> record;
    if (impl_.options_.record_capacity > 0) {
      record = std::make_shared<std::vector<v1::PutRequest>>();
      std::lock_guard lock(impl_.mutex_);
      push_bounded(impl_.put_streams_, record, impl_.options_.record_capacity);
    }
    if (Status s = call.admit(); !s.ok())
      return call.end(s);
    if (Status s = call.authorize(); !s.ok())
      return call.end(s);

    std::shared_ptr<PendingPut> put;
    Status status = receive(context, reader, record.get(), put);
    std::optional<std::string> next;
    if (status.ok()) {
      next = random_hex(kTokenBytes);
      if (!next)
        status = Status(StatusCode::INTERNAL, "cannot draw a put token");
    }
    {
      std::lock_guard lock(impl_.mutex_);
      if (put && !status.ok()) {
        impl_.drop_put_locked(put);
      } else if (put) {
        impl_.puts_.erase(put->token.value());
        put->token = impl_.make_put_token(*next);
        put->streamed = true;
        put->busy = false;
        put->expiry = impl_.now() + impl_.options_.put_token_lifetime;
        impl_.puts_[*next] = put;
        *response = put->token;
      }
    }
    return call.end(status);
  }

  Status PutEnd(grpc::ServerContext* context, const v1::PutToken* request,
                v1::MutationReceipt* response) override {
    Call call(impl_, Method::PutEnd, context);
    {
      std::lock_guard lock(impl_.mutex_);
      push_bounded(impl_.put_ends_, *request, impl_.options_.record_capacity);
    }
    if (Status s = call.admit(); !s.ok())
      return call.end(s);
    if (Status s = call.authorize(); !s.ok())
      return call.end(s);
    std::shared_ptr<PendingPut> put;
    {
      std::lock_guard lock(impl_.mutex_);
      impl_.purge_puts_locked(impl_.now());
      auto it = impl_.puts_.find(request->value());
      if (it != impl_.puts_.end() && it->second->streamed && !it->second->busy &&
          same_token(it->second->token, *request)) {
        put = it->second;
        impl_.puts_.erase(it);
        impl_.pending_bytes_ -= put->data.size();
      }
    }
    if (!put)
      return call.end(Status(StatusCode::FAILED_PRECONDITION, "put token is not valid"));
    auto written = impl_.files_.write(put->object.tenant(), put->object.bucket(), put->object.key(),
                                      put->data);
    if (!written)
      return call.end(status_of(written.error()));
    *response = impl_.make_receipt();
    return call.end(Status::OK);
  }

 private:
  // Reads the stream of one Put call into its pending put (claimed as busy), checking tokens and
  // bounds.
  Status receive(grpc::ServerContext* context, grpc::ServerReader<v1::PutRequest>* reader,
                 std::vector<v1::PutRequest>* record, std::shared_ptr<PendingPut>& put) {
    v1::PutRequest message;
    while (reader->Read(&message)) {
      std::lock_guard lock(impl_.mutex_);
      if (record != nullptr)
        record->push_back(message);
      if (!put) {
        impl_.purge_puts_locked(impl_.now());
        auto it = impl_.puts_.find(message.token().value());
        if (it == impl_.puts_.end() || it->second->streamed || it->second->busy ||
            !same_token(it->second->token, message.token()))
          return Status(StatusCode::FAILED_PRECONDITION, "put token is not valid");
        put = it->second;
        put->busy = true;
      } else if (!same_token(put->token, message.token())) {
        return Status(StatusCode::INVALID_ARGUMENT, "put stream changes its token");
      }
      const std::size_t size = message.data().size();
      if (size > impl_.options_.max_object_bytes - put->data.size())
        return Status(StatusCode::RESOURCE_EXHAUSTED, "object is too large");
      if (size > impl_.options_.max_pending_bytes - impl_.pending_bytes_)
        return Status(StatusCode::RESOURCE_EXHAUSTED, "too many bytes pending");
      impl_.pending_bytes_ += size;
      put->data += message.data();
    }
    if (!put)
      return Status(StatusCode::INVALID_ARGUMENT, "put stream carried no message");
    if (context->IsCancelled())
      return Status(StatusCode::CANCELLED, "call cancelled by the client");
    return Status::OK;
  }

  Impl& impl_;
};

// ---------------------------------------------------------------------------------------------

tarn::Result<void> DevStore::Impl::serve() {
  auto listen = parse_listen_address(options_.listen_address);
  if (!listen)
    return tarn::unexpected(listen.error());
  if (!options_.tls && !tarn::is_numeric_loopback(listen->host))
    return tarn::fail("plaintext listening is allowed only on a numeric loopback address");

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options_.tls) {
    if (options_.tls->cert_chain_pem.empty() || options_.tls->private_key_pem.empty())
      return tarn::fail("TLS needs a certificate chain and a private key");
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({options_.tls->private_key_pem, options_.tls->cert_chain_pem});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }

  credential_service_ = std::make_unique<CredentialService>(*this);
  object_service_ = std::make_unique<ObjectService>(*this);
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(join_host_port(listen->host, listen->port), credentials, &port_);
  const std::size_t limit = std::max<std::size_t>(
      kClientMessageLimit, std::min<std::size_t>(options_.max_object_bytes + (1u << 20), 1u << 30));
  builder.SetMaxReceiveMessageSize(static_cast<int>(limit));
  builder.SetMaxSendMessageSize(kClientMessageLimit);
  builder.RegisterService(credential_service_.get());
  builder.RegisterService(object_service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return tarn::fail("cannot listen on the store address");
  }
  host_ = listen->host;
  return tarn::ok();
}

void DevStore::Impl::shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      // Held calls end now; calls at work get a moment to finish. Then gRPC cancels whatever is
      // left and drops the connections at once (waiting for idle connections to go away would
      // take as long as the grace period).
      std::unique_lock lock(mutex_);
      shutting_down_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kShutdownGrace, [this] { return active_calls_ == 0; });
    }
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
  });
}

tarn::Result<std::unique_ptr<DevStore>> DevStore::start(Options options) {
  if (options.client_id.empty() || options.client_secret.empty())
    return tarn::fail("the store needs a client id and a client secret");
  auto files = detail::ObjectFiles::open(options.root, options.fsync);
  if (!files)
    return tarn::unexpected(std::move(files).error());
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*files));
  if (auto served = impl->serve(); !served)
    return tarn::unexpected(std::move(served).error());
  return std::unique_ptr<DevStore>(new DevStore(std::move(impl)));
}

DevStore::DevStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevStore::~DevStore() {
  shutdown();
}

int DevStore::port() const {
  return impl_->port_;
}

std::string DevStore::address() const {
  return join_host_port(impl_->host_, impl_->port_);
}

void DevStore::shutdown() {
  impl_->shutdown();
}

void DevStore::fail_next(Method method, int count, grpc::StatusCode code, std::string message) {
  std::lock_guard lock(impl_->mutex_);
  auto& state = impl_->methods_[slot(method)];
  state.fail_remaining = count;
  state.fail_code = code;
  state.fail_message = std::move(message);
}

void DevStore::set_delay(Method method, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex_);
  impl_->methods_[slot(method)].delay = std::max(delay, std::chrono::milliseconds(0));
}

void DevStore::hang(Method method, int count) {
  std::lock_guard lock(impl_->mutex_);
  impl_->methods_[slot(method)].hang_remaining = count;
}

void DevStore::answer_next_bulk_write(BulkWriteAnswer answer, int count, bool store_items) {
  std::lock_guard lock(impl_->mutex_);
  impl_->bulk_answer_ = std::move(answer);
  impl_->bulk_answer_remaining_ = count;
  impl_->bulk_answer_stores_ = store_items;
}

void DevStore::clear_faults(Method method) {
  std::lock_guard lock(impl_->mutex_);
  auto& state = impl_->methods_[slot(method)];
  state.fail_remaining = 0;
  state.delay = std::chrono::milliseconds(0);
  state.hang_remaining = 0;
  if (method == Method::BulkWrite) {
    impl_->bulk_answer_ = nullptr;
    impl_->bulk_answer_remaining_ = 0;
  }
}

void DevStore::clear_faults() {
  for (Method method : kAllMethods)
    clear_faults(method);
}

void DevStore::revoke_all_tokens() {
  std::lock_guard lock(impl_->mutex_);
  impl_->tokens_.clear();
}

std::size_t DevStore::call_count(Method method) const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->methods_[slot(method)].calls;
}

bool DevStore::wait_for_call_count(Method method, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  return impl_->changed_.wait_for(lock, timeout,
                                  [&] { return impl_->methods_[slot(method)].calls >= count; });
}

std::size_t DevStore::hanging_calls(Method method) const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->methods_[slot(method)].hanging;
}

std::vector<CallRecord> DevStore::calls() const {
  std::lock_guard lock(impl_->mutex_);
  return {impl_->calls_.begin(), impl_->calls_.end()};
}

std::vector<v1::ExchangeClientCredentialsRequest> DevStore::exchange_requests() const {
  std::lock_guard lock(impl_->mutex_);
  return {impl_->exchanges_.begin(), impl_->exchanges_.end()};
}

std::vector<v1::BulkWriteRequest> DevStore::bulk_write_requests() const {
  std::lock_guard lock(impl_->mutex_);
  return {impl_->bulk_writes_.begin(), impl_->bulk_writes_.end()};
}

std::vector<v1::StartPutRequest> DevStore::start_put_requests() const {
  std::lock_guard lock(impl_->mutex_);
  return {impl_->start_puts_.begin(), impl_->start_puts_.end()};
}

std::vector<std::vector<v1::PutRequest>> DevStore::put_streams() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<std::vector<v1::PutRequest>> streams;
  streams.reserve(impl_->put_streams_.size());
  for (const auto& stream : impl_->put_streams_)
    streams.push_back(*stream);
  return streams;
}

std::vector<v1::PutToken> DevStore::put_end_requests() const {
  std::lock_guard lock(impl_->mutex_);
  return {impl_->put_ends_.begin(), impl_->put_ends_.end()};
}

void DevStore::clear_records() {
  std::lock_guard lock(impl_->mutex_);
  for (auto& state : impl_->methods_)
    state.calls = 0;
  impl_->calls_.clear();
  impl_->exchanges_.clear();
  impl_->bulk_writes_.clear();
  impl_->start_puts_.clear();
  impl_->put_streams_.clear();
  impl_->put_ends_.clear();
}

std::size_t DevStore::valid_token_count() const {
  std::lock_guard lock(impl_->mutex_);
  impl_->purge_tokens_locked(impl_->now());
  return impl_->tokens_.size();
}

std::size_t DevStore::pending_put_count() const {
  std::lock_guard lock(impl_->mutex_);
  impl_->purge_puts_locked(impl_->now());
  return impl_->puts_.size();
}

std::optional<std::string> DevStore::read_object(const std::string& tenant,
                                                 const std::string& bucket,
                                                 const std::string& key) const {
  return impl_->files_.read(tenant, bucket, key);
}

std::vector<std::string> DevStore::list_keys(const std::string& tenant,
                                             const std::string& bucket) const {
  return impl_->files_.list(tenant, bucket);
}

}  // namespace drevon::devstore
