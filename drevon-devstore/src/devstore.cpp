// The store as a gRPC server: every call takes one shared opening (counted as at work, request
// recorded, faults applied, bearer token checked), then the store's rules answer it. Also the
// public DevStore API over the parts: faults.hpp, call_record.hpp, store_rules.hpp.
#include "drevon/devstore.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "call_record.hpp"
#include "drevon/message_limits.hpp"
#include "drevon/openssl_at_exit.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "faults.hpp"
#include "object_files.hpp"
#include "store_rules.hpp"
#include "tarn/grpc_code_name.hpp"
#include "tarn/loopback.hpp"

namespace drevon::devstore {
namespace {

namespace v1 = drevon::v1;
using grpc::Status;
using grpc::StatusCode;

// The initializer runs during static initialization, and the variable exists only to trigger that
// call.
[[maybe_unused]] const bool openssl_tables_left_at_exit = leave_openssl_tables_at_exit();

// How long shutdown lets calls in progress finish before cancelling them.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
};

// Splits at the last colon so that IPv6 hosts keep theirs: "[::1]:0" gives host "::1" and port 0.
tarn::Result<ListenAddress> parse_listen_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return tarn::fail("listen address must be host:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The bare host is what the loopback check expects; join_host_port puts the brackets back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int value = -1;
  // from_chars stops at the first character that is not part of a number, so "80x" parses as 80
  // and is refused only because end falls short of the text. A value such as "-1" parses fully and
  // is refused by the range check.
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
      value < 0 || value > 65535)
    return tarn::fail("listen address must be host:port");
  return ListenAddress{std::string(host), value};
}

// A colon inside the host marks it as IPv6, which needs brackets to keep the port apart: "::1" and
// 50051 give "[::1]:50051".
std::string join_host_port(const std::string& host, int port) {
  if (host.find(':') != std::string::npos)
    return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string_view method_name(Method method) {
  // Without a default case, compilers can warn when a new enumerator has no name here. The return
  // after the switch is reached only by a value outside the enumeration.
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
  // Goes through method_name so that both directions agree. A method added to the enum but not to
  // kAllMethods would not be found here, and clear_faults() would pass over it.
  for (Method method : kAllMethods) {
    if (method_name(method) == name)
      return method;
  }
  return std::nullopt;
}

// A code by its name as gRPC spells it (tarn-error's table), or by its number, 0 to 16.
std::optional<grpc::StatusCode> parse_status_code(std::string_view text) {
  // The position in the table is the code itself, so "UNAVAILABLE" is found at 14 and cast
  // directly.
  for (std::size_t code = 0; code < tarn::kGrpcCodeNames.size(); ++code) {
    if (tarn::kGrpcCodeNames[code] == text)
      return static_cast<StatusCode>(code);
  }
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  // The number parser alone would accept 17 or -1; requiring a name keeps codes that gRPC does not
  // define from being cast.
  if (tarn::grpc_code_name(value).empty())
    return std::nullopt;
  return static_cast<StatusCode>(value);
}

// Indexes are copied as given, without checking for duplicates, gaps or order, so a test can build
// answers that do not match the request.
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
      // Only the index is set. Even a call to mutable_receipt() or mutable_failure() would make
      // that outcome present.
      case OutcomeShape::Empty:
        break;
    }
  }
  return response;
}
// ---------------------------------------------------------------------------------------------

class DevStore::Impl {
 public:
  // Members are initialized in declaration order, so options_ must stay declared ahead of
  // recorder_ and rules_, which read it. They use the member because the parameter has been moved
  // from by then.
  Impl(Options options, detail::ObjectFiles files)
      : options_(with_clock(std::move(options))),
        recorder_(options_.record_capacity),
        rules_(options_, std::move(files)) {}

  tarn::Result<void> serve();
  void shutdown();

  // The opening every call shares, around the call's own `work` (returning its Status): the
  // call counts as at work until it ends; the faults of its method apply; an ObjectService call
  // must carry exactly one valid bearer token; the call is recorded with the status it ends
  // with, and on_call_end is told.
  template <class Work>
  Status handle(Method method, grpc::ServerContext* context, Work work);
  // The same for a unary call, whose request is recorded first (refused calls included).
  template <class Request, class Work>
  Status handle(Method method, grpc::ServerContext* context, const Request& request, Work work) {
    recorder_.record(request);
    return handle(method, context, std::move(work));
  }

  class CredentialService;
  class ObjectService;

  const Options options_;
  detail::Faults faults_;
  detail::CallRecorder recorder_;
  detail::StoreRules rules_;
  // Both services are declared before server_ and so destroyed after it: the server holds plain
  // pointers to them.
  std::unique_ptr<grpc::Service> credential_service_;
  std::unique_ptr<grpc::Service> object_service_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  // Written by gRPC when the server binds; 0 means no port was bound.
  int port_ = 0;
  std::once_flag shutdown_once_;

  std::mutex active_mutex_;
  std::condition_variable active_changed_;
  std::size_t active_calls_ = 0;  // guarded by active_mutex_

 private:
  // Static because it runs before any member exists. After it, the clock is never empty, so rules_
  // can be given options whose clock is callable.
  static Options with_clock(Options options) {
    if (!options.clock)
      options.clock = [] { return std::chrono::steady_clock::now(); };
    return options;
  }

  // Counts one call as at work for its lifetime.
  class AtWork {
   public:
    explicit AtWork(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.active_mutex_);
      ++impl_.active_calls_;
    }
    ~AtWork() {
      std::lock_guard lock(impl_.active_mutex_);
      --impl_.active_calls_;
      // Notifying under the lock keeps the waiter in shutdown from returning from its wait while
      // this call still uses active_changed_.
      impl_.active_changed_.notify_all();
    }
    AtWork(const AtWork&) = delete;
    AtWork& operator=(const AtWork&) = delete;

   private:
    Impl& impl_;
  };
};

template <class Work>
Status DevStore::Impl::handle(Method method, grpc::ServerContext* context, Work work) {
  // Declared first and so destroyed last: the call still counts as at work while it is recorded
  // and on_call_end runs, and shutdown's wait covers both.
  AtWork at_work(*this);
  std::optional<std::string> authorization;
  bool repeated_authorization = false;
  const auto& metadata = context->client_metadata();
  if (auto [begin, end] = metadata.equal_range("authorization"); begin != end) {
    // The metadata value is a view without a terminating zero, so it is copied by length. When the
    // entry is repeated, only the first value found is kept for the record.
    authorization = std::string(begin->second.data(), begin->second.size());
    repeated_authorization = std::next(begin) != end;
  }

  // Faults come before the token check, so an injected failure also reaches a call with a bad
  // token. Held and delayed calls wait inside admit.
  Status status = faults_.admit(method, context);
  // The exchange is exempt because it is the call that hands out the token.
  if (status.ok() && method != Method::ExchangeClientCredentials) {
    status = repeated_authorization
                 ? Status(StatusCode::UNAUTHENTICATED, "more than one authorization entry")
                 : rules_.authorize(authorization);
  }
  // A refusal by a fault or by the token check skips the work, so nothing is stored and the
  // refusing status is the one recorded.
  if (status.ok())
    status = work();

  // The status reaches the client only after this method returns, so a test that has its answer
  // can read calls() without waiting. The authorization value is moved away here and must not be
  // read below.
  recorder_.record_call(CallRecord{method, std::move(authorization), status.error_code()});
  if (options_.on_call_end)
    options_.on_call_end(method, status.error_code());
  return status;
}

// Adapters between gRPC and Impl: they hold only a reference, and all state lives in Impl, which
// must outlive them.
class DevStore::Impl::CredentialService final : public v1::CredentialService::Service {
 public:
  explicit CredentialService(Impl& impl) : impl_(impl) {}

  Status ExchangeClientCredentials(grpc::ServerContext* context,
                                   const v1::ExchangeClientCredentialsRequest* request,
                                   v1::AccessToken* response) override {
    return impl_.handle(Method::ExchangeClientCredentials, context, *request,
                        [&] { return impl_.rules_.exchange(*request, *response); });
  }

 private:
  Impl& impl_;
};

class DevStore::Impl::ObjectService final : public v1::ObjectService::Service {
 public:
  explicit ObjectService(Impl& impl) : impl_(impl) {}

  Status BulkWrite(grpc::ServerContext* context, const v1::BulkWriteRequest* request,
                   v1::BulkWriteResponse* response) override {
    return impl_.handle(Method::BulkWrite, context, *request, [&] {
      // Taken inside the work, so a call refused by a fault or the token check does not use up a
      // crafted answer. With a count of 1, a refused call followed by an accepted one gives the
      // answer to the second.
      const auto crafted = impl_.faults_.take_bulk_answer();
      // Three cases: with no crafted answer the store's outcomes stand; with store_items the items
      // are stored and their outcomes overwritten below; otherwise nothing is stored.
      if (!crafted || crafted->store_items)
        *response = impl_.rules_.bulk_write(*request);
      if (crafted) {
        // The answer is the caller's own code. An exception escaping from it would leave handle
        // before the call is recorded and on_call_end is told, so it becomes a status here.
        try {
          *response = crafted->answer(*request);
        } catch (const std::exception&) {
          return Status(StatusCode::INTERNAL, "crafted answer failed");
        }
      }
      return Status::OK;
    });
  }

  Status StartPut(grpc::ServerContext* context, const v1::StartPutRequest* request,
                  v1::PutToken* response) override {
    return impl_.handle(Method::StartPut, context, *request,
                        [&] { return impl_.rules_.start_put(*request, *response); });
  }

  Status Put(grpc::ServerContext* context, grpc::ServerReader<v1::PutRequest>* reader,
             v1::PutToken* response) override {
    // A stream has no single request to record, hence the handle overload without one. The pointer
    // is null when recording is off, and add_to_put_stream then does nothing.
    const auto stream = impl_.recorder_.open_put_stream();
    return impl_.handle(Method::Put, context, [&] {
      return impl_.rules_.put(
          *context, *reader,
          [&](const v1::PutRequest& message) {
            impl_.recorder_.add_to_put_stream(stream, message);
          },
          *response);
    });
  }

  Status PutEnd(grpc::ServerContext* context, const v1::PutToken* request,
                v1::MutationReceipt* response) override {
    return impl_.handle(Method::PutEnd, context, *request,
                        [&] { return impl_.rules_.put_end(*request, *response); });
  }

 private:
  Impl& impl_;
};

// Called once by start, after construction. The address and TLS settings are checked before
// anything binds, and each failure leaves server_ null, so no half-started server remains.
tarn::Result<void> DevStore::Impl::serve() {
  auto listen = parse_listen_address(options_.listen_address);
  if (!listen)
    return tarn::unexpected(listen.error());
  // Without TLS the client secret and the bearer tokens travel in clear text, so they must not
  // leave the machine. A host name such as "localhost" is not numeric and is refused too.
  if (!options_.tls && !tarn::is_numeric_loopback(listen->host))
    return tarn::fail("plaintext listening is allowed only on a numeric loopback address");

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options_.tls) {
    if (options_.tls->cert_chain_pem.empty() || options_.tls->private_key_pem.empty())
      return tarn::fail("TLS needs a certificate chain and a private key");
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    // The private key comes first in this pair. Both are strings, so swapping them would still
    // compile.
    ssl.pem_key_cert_pairs.push_back({options_.tls->private_key_pem, options_.tls->cert_chain_pem});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }

  credential_service_ = std::make_unique<CredentialService>(*this);
  object_service_ = std::make_unique<ObjectService>(*this);
  grpc::ServerBuilder builder;
  // With port reuse on, a second server could bind the same port and the system would split
  // connections between them; turned off, the second bind fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // port_ is filled in by BuildAndStart, not here, and it must stay valid until then.
  builder.AddListeningPort(join_host_port(listen->host, listen->port), credentials, &port_);
  // Receive whatever the object bound allows (and at least what a client may send); send at
  // most what a client accepts.
  const std::size_t limit = std::max<std::size_t>(
      kMaxMessageBytes, std::min<std::size_t>(options_.max_object_bytes + (1u << 20), 1u << 30));
  // The default object bound gives 64 MiB + 1 MiB = 65 MiB, unless kMaxMessageBytes is larger; the
  // extra 1 MiB leaves room for the fields around the data. The cap of 1 GiB keeps a large object
  // bound within int.
  builder.SetMaxReceiveMessageSize(static_cast<int>(limit));
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(credential_service_.get());
  builder.RegisterService(object_service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return tarn::fail("cannot listen on the store address");
  }
  // Kept for address(), which joins it with the bound port, not the requested one: "[::1]:0" bound
  // to 40001 reads "[::1]:40001".
  host_ = listen->host;
  return tarn::ok();
}

void DevStore::Impl::shutdown() {
  // An explicit shutdown followed by the destructor runs this once; a concurrent second caller
  // waits until the first has finished.
  std::call_once(shutdown_once_, [this] {
    // Held calls end now; calls at work get a moment to finish. Then gRPC cancels whatever is
    // left and drops the connections at once (waiting for idle connections to go away would
    // take as long as the grace period).
    faults_.release_all();
    {
      // Releasing held calls has to come first, since they count as at work and would use up the
      // whole grace period. The inner block frees the mutex before the server stops: ending calls
      // need it in ~AtWork, and holding it would deadlock with Wait. An idle store passes at once.
      std::unique_lock lock(active_mutex_);
      active_changed_.wait_for(lock, kShutdownGrace, [this] { return active_calls_ == 0; });
    }
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
  });
}

// ---------------------------------------------------------------------------------------------

tarn::Result<std::unique_ptr<DevStore>> DevStore::start(Options options) {
  if (options.client_id.empty() || options.client_secret.empty())
    return tarn::fail("the store needs a client id and a client secret");
  // Must come before options is moved into Impl, because it reads root and fsync from it. A
  // directory that cannot be opened ends the start before any port is bound.
  auto files = detail::ObjectFiles::open(options.root, options.fsync);
  if (!files)
    return tarn::unexpected(std::move(files).error());
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*files));
  if (auto served = impl->serve(); !served)
    return tarn::unexpected(std::move(served).error());
  // Uses new because the constructor is private and make_unique cannot reach it.
  return std::unique_ptr<DevStore>(new DevStore(std::move(impl)));
}

DevStore::DevStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevStore::~DevStore() {
  // Runs while impl_ is still whole, so calls in progress can finish with the recorder, rules and
  // faults they use.
  shutdown();
}

int DevStore::port() const {
  // Set before start hands out the store and not changed afterwards, so it can be read without a
  // lock.
  return impl_->port_;
}

std::string DevStore::address() const {
  return join_host_port(impl_->host_, impl_->port_);
}

void DevStore::shutdown() {
  impl_->shutdown();
}

void DevStore::fail_next(Method method, int count, grpc::StatusCode code, std::string message) {
  impl_->faults_.fail_next(method, count, code, std::move(message));
}

void DevStore::set_delay(Method method, std::chrono::milliseconds delay) {
  impl_->faults_.set_delay(method, delay);
}

void DevStore::hang(Method method, int count) {
  impl_->faults_.hang(method, count);
}

void DevStore::answer_next_bulk_write(BulkWriteAnswer answer, int count, bool store_items) {
  impl_->faults_.answer_next_bulk_write(std::move(answer), count, store_items);
}

void DevStore::clear_faults(Method method) {
  impl_->faults_.clear(method);
}

void DevStore::clear_faults() {
  // Methods are cleared one after another, so a call arriving meanwhile may still meet the fault
  // of a method not reached yet.
  for (Method method : kAllMethods)
    clear_faults(method);
}

void DevStore::revoke_all_tokens() {
  impl_->rules_.revoke_all_tokens();
}

std::size_t DevStore::call_count(Method method) const {
  // Counts are kept with the faults, not the recorder, so they also work when record_capacity is
  // 0.
  return impl_->faults_.call_count(method);
}

bool DevStore::wait_for_call_count(Method method, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  return impl_->faults_.wait_for_call_count(method, count, timeout);
}

std::size_t DevStore::hanging_calls(Method method) const {
  return impl_->faults_.hanging_calls(method);
}

bool DevStore::wait_for_hanging(Method method, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  return impl_->faults_.wait_for_hanging(method, count, timeout);
}

std::vector<CallRecord> DevStore::calls() const {
  // The logs live in Impl, not in the server, so they can still be read after shutdown().
  return impl_->recorder_.calls();
}

std::vector<v1::ExchangeClientCredentialsRequest> DevStore::exchange_requests() const {
  return impl_->recorder_.exchange_requests();
}

std::vector<v1::BulkWriteRequest> DevStore::bulk_write_requests() const {
  return impl_->recorder_.bulk_write_requests();
}

std::vector<v1::StartPutRequest> DevStore::start_put_requests() const {
  return impl_->recorder_.start_put_requests();
}

std::vector<std::vector<v1::PutRequest>> DevStore::put_streams() const {
  return impl_->recorder_.put_streams();
}

std::vector<v1::PutToken> DevStore::put_end_requests() const {
  return impl_->recorder_.put_end_requests();
}

void DevStore::clear_records() {
  // The three parts are reset in turn, not as one step. A call running at the same time may vanish
  // from one and remain in another, so tests should clear while no calls are in progress.
  impl_->faults_.reset_call_counts();
  impl_->recorder_.clear();
  impl_->rules_.reset_peak_pending_puts();
}

std::size_t DevStore::valid_token_count() const {
  return impl_->rules_.valid_token_count();
}

std::size_t DevStore::pending_put_count() const {
  return impl_->rules_.pending_put_count();
}

std::size_t DevStore::peak_pending_put_count() const {
  return impl_->rules_.peak_pending_put_count();
}

std::optional<std::string> DevStore::read_object(const std::string& tenant,
                                                 const std::string& bucket,
                                                 const std::string& key) const {
  // Goes straight to the files, without a token, fault or call record, and therefore also works
  // after shutdown().
  return impl_->rules_.files().read(tenant, bucket, key);
}

std::vector<std::string> DevStore::list_keys(const std::string& tenant,
                                             const std::string& bucket) const {
  return impl_->rules_.files().list(tenant, bucket);
}

}  // namespace drevon::devstore
