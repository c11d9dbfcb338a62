// The store calls the collector makes, and the put sequence.
#include "drevon/bridge.hpp"

namespace drevon {
namespace {

// The put sequence as one operation on grpc's threads: StartPut, then the Put stream from
// StartPut's completion, then PutEnd from Put's. Each call begins only if the operation has not
// been stopped.
template <class Handler, bool kLimited>
class PutSequence final : public detail::Operation<v1::MutationReceipt, Handler, kLimited> {
 public:
  // The client is only read here: the operation shares its stub and copies its authorization, so
  // the ObjectClient itself need not outlive construction.
  PutSequence(Handler handler, const ObjectClient& client, CallLimits limits,
              std::shared_ptr<const v1::StartPutRequest> request, std::vector<std::string> chunks)
      : detail::Operation<v1::MutationReceipt, Handler, kLimited>(std::move(handler),
                                                                  client.channel(), limits),
        stub_(client.stub()),
        authorization_(client.authorization()),
        request_(std::move(request)),
        chunks_(std::move(chunks)) {}

  // Call once, on an object already owned by a shared_ptr, because shared() needs an owner. Three
  // endings are possible: the receipt, the failed status of one of the calls, or the not-started
  // status when the operation was stopped between calls.
  void run() {
    this->arm();
    // The context goes into its member before begin() and grpc get the raw pointer, because both
    // may use it after this function has returned.
    start_context_ = context();
    if (!this->control().begin(start_context_.get())) {
      this->complete_unstarted(detail::not_started_status());
      return;
    }
    // grpc reads the request and writes first_token_ while the call runs, so both are members. The
    // callback's shared pointer keeps the operation, and with it these buffers, alive until
    // StartPut ends.
    stub_->async()->StartPut(start_context_.get(), request_.get(), &first_token_,
                             [self = shared()](grpc::Status status) { self->started(status); });
  }

 private:
  using Writer = detail::StreamWriter<v1::PutRequest, v1::PutToken>;

  // shared_from_this() yields a pointer to a base class. The static cast back is valid because the
  // object was created as a PutSequence by make_shared in async_put_object.
  std::shared_ptr<PutSequence> shared() {
    return std::static_pointer_cast<PutSequence>(this->shared_from_this());
  }

  // Makes a fresh context for one call; grpc does not allow a ClientContext to be reused for a
  // second call.
  std::unique_ptr<grpc::ClientContext> context() const {
    auto context = this->new_context();
    context->AddMetadata("authorization", authorization_);
    return context;
  }

  // On an error this also completes the whole operation with that status, so a caller that gets
  // true must return at once and start or complete nothing more.
  bool failed(const grpc::Status& status) {
    if (status.ok())
      return false;
    this->complete(tarn::Unexpected(status));
    return true;
  }

  // On grpc's thread: StartPut ended.
  void started(const grpc::Status& status) {
    if (failed(status))
      return;
    // One message per chunk, in chunk order, and StartPut's token is copied into all of them:
    // three chunks give three messages with the same token. An empty chunk list gives an empty
    // message list.
    std::vector<v1::PutRequest> messages(chunks_.size());
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      *messages[i].mutable_token() = first_token_;
      // The bytes are moved, not copied, so a large object is not held twice. The chunks are gone
      // afterwards, so the sequence cannot go back and send them again.
      messages[i].set_data(std::move(chunks_[i]));
    }
    chunks_.clear();
    put_context_ = context();
    // The call's header goes out with its first message.
    put_context_->set_initial_metadata_corked(true);
    // A stop may have arrived while StartPut was running. The status then means that Put was not
    // started; StartPut has already succeeded at the store by this point.
    if (!this->control().begin(put_context_.get())) {
      this->complete_unstarted(detail::not_started_status());
      return;
    }
    // The writer is optional because its messages can only be built once StartPut's token is
    // known. As a member it stays in place while the stream runs.
    writer_.emplace(std::move(messages));
    // This lambda captures plain this. What holds the operation during the stream is the shared
    // pointer in the completion callback passed to run() below, so that capture must stay.
    auto start = [this](v1::PutToken* response, grpc::ClientWriteReactor<v1::PutRequest>* reactor) {
      stub_->async()->Put(put_context_.get(), response, reactor);
    };
    // Put's answer lands in second_token_, which put_done() passes on as PutEnd's request.
    writer_->run(start, &second_token_,
                 [self = shared()](grpc::Status put_status) { self->put_done(put_status); });
  }

  // On grpc's thread: the Put stream ended.
  void put_done(const grpc::Status& status) {
    if (failed(status))
      return;
    end_context_ = context();
    // The last point at which a stop prevents a call: the data has been streamed, but PutEnd is
    // not sent and no receipt is produced.
    if (!this->control().begin(end_context_.get())) {
      this->complete_unstarted(detail::not_started_status());
      return;
    }
    // PutEnd takes the token that Put returned, not the one from StartPut.
    stub_->async()->PutEnd(end_context_.get(), &second_token_, &receipt_,
                           [self = shared()](grpc::Status end_status) {
                             // failed() has already completed the operation when it returns true,
                             // so the receipt is delivered only in the other case and the handler
                             // gets one result.
                             if (!self->failed(end_status))
                               self->complete(std::move(self->receipt_));
                           });
  }

  std::shared_ptr<v1::ObjectService::Stub> stub_;
  std::string authorization_;
  // Shared and const, so a caller can keep the same request for another run without copying it.
  std::shared_ptr<const v1::StartPutRequest> request_;
  std::vector<std::string> chunks_;
  // Every context lives as long as the operation: a late cancellation may still reach it.
  std::unique_ptr<grpc::ClientContext> start_context_;
  std::unique_ptr<grpc::ClientContext> put_context_;
  std::unique_ptr<grpc::ClientContext> end_context_;
  // StartPut's answer, copied into the Put messages.
  v1::PutToken first_token_;
  // Put's answer and PutEnd's request, so it must stay unchanged until PutEnd has ended.
  v1::PutToken second_token_;
  v1::MutationReceipt receipt_;
  std::optional<Writer> writer_;
};

// The put sequence as an asio operation: LimitedResult when `kLimited`, else CallResult.
template <bool kLimited, class CompletionToken>
auto async_put_object(ObjectClient client, std::shared_ptr<const v1::StartPutRequest> request,
                      std::vector<std::string> chunks, CallLimits limits, CompletionToken&& token) {
  using Outcome = std::conditional_t<kLimited, LimitedResult<v1::MutationReceipt>,
                                     CallResult<v1::MutationReceipt>>;
  // The arguments travel through async_initiate instead of being captured, because use_awaitable
  // may run the initiation later, when the locals of this function are gone.
  return asio::async_initiate<CompletionToken, void(Outcome)>(
      [](auto handler, ObjectClient client, std::shared_ptr<const v1::StartPutRequest> request,
         std::vector<std::string> chunks, CallLimits limits) {
        // This local pointer is dropped right after run(). From then on the callbacks' shared
        // pointers keep the operation alive.
        auto op = std::make_shared<PutSequence<decltype(handler), kLimited>>(
            std::move(handler), client, limits, std::move(request), std::move(chunks));
        op->run();
      },
      token, std::move(client), std::move(request), std::move(chunks), limits);
}

// Whether the awaiting coroutine has been cancelled: then no call may start. (Read inline:
// awaiting an operation after a cancellation would throw.)
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Unlike the ObjectClient calls, this one sends no authorization metadata. The lambda holds the
// stub by shared pointer, so the stub lives as long as the lambda does.
asio::awaitable<CallResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request) {
  auto stub = std::make_shared<v1::CredentialService::Stub>(std::move(channel));
  co_return co_await async_unary_call<v1::AccessToken>(
      std::make_unique<grpc::ClientContext>(), std::move(request),
      [stub](grpc::ClientContext* c, const v1::ExchangeClientCredentialsRequest* r,
             v1::AccessToken* response, std::function<void(grpc::Status)> done) {
        stub->async()->ExchangeClientCredentials(c, r, response, std::move(done));
      },
      asio::use_awaitable);
}

asio::awaitable<LimitedResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request,
    CallLimits limits) {
  // The channel is copied here, not moved, because it is handed on once more together with the
  // limits below.
  auto stub = std::make_shared<v1::CredentialService::Stub>(channel);
  auto context = std::make_unique<grpc::ClientContext>();
  // By default grpc fails a call at once while the channel is in TRANSIENT_FAILURE. With a
  // positive reconnect_wait the call waits for the connection instead; a zero wait keeps the
  // default.
  if (limits.reconnect_wait > std::chrono::steady_clock::duration::zero())
    context->set_wait_for_ready(true);
  co_return co_await async_unary_call<v1::AccessToken>(
      std::move(context),
      std::make_shared<const v1::ExchangeClientCredentialsRequest>(std::move(request)),
      [stub](grpc::ClientContext* c, const v1::ExchangeClientCredentialsRequest* r,
             v1::AccessToken* response, std::function<void(grpc::Status)> done) {
        stub->async()->ExchangeClientCredentials(c, r, response, std::move(done));
      },
      std::move(channel), limits, asio::use_awaitable);
}

// Relies on channel_ being declared before stub_: members are initialised in declaration order,
// and the move into the stub empties the parameter.
ObjectClient::ObjectClient(std::shared_ptr<grpc::Channel> channel, std::string authorization)
    : channel_(channel),
      stub_(std::make_shared<v1::ObjectService::Stub>(std::move(channel))),
      authorization_(std::move(authorization)) {}

// Lets several clients share one stub while each carries its own authorization. The stub must
// belong to the given channel, since the limited calls use both together.
ObjectClient::ObjectClient(std::shared_ptr<grpc::Channel> channel,
                           std::shared_ptr<v1::ObjectService::Stub> stub, std::string authorization)
    : channel_(std::move(channel)),
      stub_(std::move(stub)),
      authorization_(std::move(authorization)) {}

// The metadata key has to be lower case, as grpc requires.
std::unique_ptr<grpc::ClientContext> ObjectClient::new_context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("authorization", authorization_);
  return context;
}

// An awaitable starts only when it is awaited, and the body reads this client, so the client must
// still exist then. The lambda captures the stub rather than this.
asio::awaitable<CallResult<v1::BulkWriteResponse>> ObjectClient::bulk_write(
    v1::BulkWriteRequest request) {
  co_return co_await async_unary_call<v1::BulkWriteResponse>(
      new_context(), std::move(request),
      [stub = stub_](grpc::ClientContext* c, const v1::BulkWriteRequest* r,
                     v1::BulkWriteResponse* response, std::function<void(grpc::Status)> done) {
        stub->async()->BulkWrite(c, r, response, std::move(done));
      },
      asio::use_awaitable);
}

// The request is shared and const, so a caller can send the same one again without a copy. The
// limits come with channel_, which the unlimited form does not pass.
asio::awaitable<LimitedResult<v1::BulkWriteResponse>> ObjectClient::bulk_write(
    std::shared_ptr<const v1::BulkWriteRequest> request, CallLimits limits) {
  auto context = new_context();
  if (limits.reconnect_wait > std::chrono::steady_clock::duration::zero())
    context->set_wait_for_ready(true);
  co_return co_await async_unary_call<v1::BulkWriteResponse>(
      std::move(context), std::move(request),
      [stub = stub_](grpc::ClientContext* c, const v1::BulkWriteRequest* r,
                     v1::BulkWriteResponse* response, std::function<void(grpc::Status)> done) {
        stub->async()->BulkWrite(c, r, response, std::move(done));
      },
      channel_, limits, asio::use_awaitable);
}

// This call and the two below are the single steps of the put sequence. Here the caller carries
// the tokens from one to the next; put_object does that by itself.
asio::awaitable<CallResult<v1::PutToken>> ObjectClient::start_put(v1::StartPutRequest request) {
  co_return co_await async_unary_call<v1::PutToken>(
      new_context(), std::move(request),
      [stub = stub_](grpc::ClientContext* context, const v1::StartPutRequest* r,
                     v1::PutToken* response, std::function<void(grpc::Status)> done) {
        stub->async()->StartPut(context, r, response, std::move(done));
      },
      asio::use_awaitable);
}

// Sends the messages as given: no token is added here, whereas PutSequence::started() fills it in
// from StartPut's answer.
asio::awaitable<CallResult<v1::PutToken>> ObjectClient::put(std::vector<v1::PutRequest> messages) {
  co_return co_await async_client_stream_call<v1::PutToken>(
      new_context(), std::move(messages),
      [stub = stub_](grpc::ClientContext* context, v1::PutToken* response,
                     grpc::ClientWriteReactor<v1::PutRequest>* reactor) {
        stub->async()->Put(context, response, reactor);
      },
      asio::use_awaitable);
}

// Expects the token returned by put(), as in PutSequence, not the one from start_put().
asio::awaitable<CallResult<v1::MutationReceipt>> ObjectClient::put_end(v1::PutToken token) {
  co_return co_await async_unary_call<v1::MutationReceipt>(
      new_context(), std::move(token),
      [stub = stub_](grpc::ClientContext* context, const v1::PutToken* r,
                     v1::MutationReceipt* response, std::function<void(grpc::Status)> done) {
        stub->async()->PutEnd(context, r, response, std::move(done));
      },
      asio::use_awaitable);
}

// The parameters are taken by value, so they live in the coroutine frame and the caller's own
// objects may go away while the sequence runs.
asio::awaitable<CallResult<v1::MutationReceipt>> put_object(ObjectClient client,
                                                            v1::StartPutRequest request,
                                                            std::vector<std::string> chunks) {
  // A cancellation that is already pending comes back as an ordinary error result, and no
  // operation is created.
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return tarn::Unexpected(detail::not_started_status());
  co_return co_await async_put_object<false>(
      std::move(client), std::make_shared<const v1::StartPutRequest>(std::move(request)),
      std::move(chunks), CallLimits{}, asio::use_awaitable);
}

// The chunks are consumed by the run, while the request is only shared. A caller that tries again
// has to supply the chunks anew but can pass the same request.
asio::awaitable<LimitedResult<v1::MutationReceipt>> put_object(
    ObjectClient client, std::shared_ptr<const v1::StartPutRequest> request,
    std::vector<std::string> chunks, CallLimits limits) {
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return CallResult<v1::MutationReceipt>(tarn::Unexpected(detail::not_started_status()));
  co_return co_await async_put_object<true>(std::move(client), std::move(request),
                                            std::move(chunks), limits, asio::use_awaitable);
}

}  // namespace drevon
