// The store calls the collector makes, and the put sequence.
#include "drevon/client.hpp"

namespace drevon {
namespace {

// Whether the awaiting coroutine has been cancelled: then no further call may start. (Read
// inline: awaiting a nested coroutine after a cancellation would throw.)
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<CallResult<v1::AccessToken>> exchange_client_credentials(
    std::shared_ptr<grpc::Channel> channel, v1::ExchangeClientCredentialsRequest request) {
  auto stub = std::make_shared<v1::CredentialService::Stub>(std::move(channel));
  co_return co_await async_unary_call<v1::AccessToken>(
      std::make_unique<grpc::ClientContext>(), std::move(request),
      [stub](grpc::ClientContext* context, const v1::ExchangeClientCredentialsRequest* request,
             v1::AccessToken* response, std::function<void(grpc::Status)> done) {
        stub->async()->ExchangeClientCredentials(context, request, response, std::move(done));
      },
      asio::use_awaitable);
}

ObjectClient::ObjectClient(std::shared_ptr<grpc::Channel> channel, std::string authorization)
    : stub_(std::make_shared<v1::ObjectService::Stub>(std::move(channel))),
      authorization_(std::move(authorization)) {}

std::unique_ptr<grpc::ClientContext> ObjectClient::new_context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("authorization", authorization_);
  return context;
}

asio::awaitable<CallResult<v1::BulkWriteResponse>> ObjectClient::bulk_write(
    v1::BulkWriteRequest request) {
  co_return co_await async_unary_call<v1::BulkWriteResponse>(
      new_context(), std::move(request),
      [stub = stub_](grpc::ClientContext* context, const v1::BulkWriteRequest* request,
                     v1::BulkWriteResponse* response, std::function<void(grpc::Status)> done) {
        stub->async()->BulkWrite(context, request, response, std::move(done));
      },
      asio::use_awaitable);
}

asio::awaitable<CallResult<v1::PutToken>> ObjectClient::start_put(v1::StartPutRequest request) {
  co_return co_await async_unary_call<v1::PutToken>(
      new_context(), std::move(request),
      [stub = stub_](grpc::ClientContext* context, const v1::StartPutRequest* request,
                     v1::PutToken* response, std::function<void(grpc::Status)> done) {
        stub->async()->StartPut(context, request, response, std::move(done));
      },
      asio::use_awaitable);
}

asio::awaitable<CallResult<v1::PutToken>> ObjectClient::put(std::vector<v1::PutRequest> messages) {
  co_return co_await async_client_stream_call<v1::PutToken>(
      new_context(), std::move(messages),
      [stub = stub_](grpc::ClientContext* context, v1::PutToken* response,
                     grpc::ClientWriteReactor<v1::PutRequest>* reactor) {
        stub->async()->Put(context, response, reactor);
      },
      asio::use_awaitable);
}

asio::awaitable<CallResult<v1::MutationReceipt>> ObjectClient::put_end(v1::PutToken token) {
  co_return co_await async_unary_call<v1::MutationReceipt>(
      new_context(), std::move(token),
      [stub = stub_](grpc::ClientContext* context, const v1::PutToken* request,
                     v1::MutationReceipt* response, std::function<void(grpc::Status)> done) {
        stub->async()->PutEnd(context, request, response, std::move(done));
      },
      asio::use_awaitable);
}

asio::awaitable<CallResult<v1::MutationReceipt>> put_object(ObjectClient client,
                                                            v1::StartPutRequest request,
                                                            std::vector<std::string> chunks) {
  const grpc::Status cancelled_status(grpc::StatusCode::CANCELLED, "put sequence cancelled");
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return tarn::Unexpected(cancelled_status);
  auto started = co_await client.start_put(std::move(request));
  if (!started)
    co_return tarn::Unexpected(started.error());

  std::vector<v1::PutRequest> messages(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    *messages[i].mutable_token() = *started;
    messages[i].set_data(std::move(chunks[i]));
  }
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return tarn::Unexpected(cancelled_status);
  auto put = co_await client.put(std::move(messages));
  if (!put)
    co_return tarn::Unexpected(put.error());

  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return tarn::Unexpected(cancelled_status);
  co_return co_await client.put_end(std::move(*put));
}

}  // namespace drevon
