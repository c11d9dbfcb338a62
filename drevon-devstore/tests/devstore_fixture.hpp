// A store on 127.0.0.1 port 0 in a temporary root, with real gRPC stubs to talk to it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "drevon/devstore.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "tarn/testing.hpp"

namespace drevon::devstore::testing {

namespace v1 = drevon::v1;

inline constexpr const char* kClientId = "collector-7";
inline constexpr const char* kSecret = "s3cret-value";
inline constexpr const char* kTenant = "acme";
inline constexpr const char* kBucket = "metrics";

// A clock the test moves by hand.
struct ManualClock {
  // Held by pointer so that copies of the clock and the functions made from it all see the same
  // offset; atomic because the store's threads may read it while a test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> function() const {
    // Captures copies of the pointer and the start, not `this`, so the function stays usable after
    // the ManualClock is gone.
    return [offset = offset_ns, start = start] {
      return start + std::chrono::nanoseconds(offset->load());
    };
  }
  void advance(std::chrono::nanoseconds by) const { offset_ns->fetch_add(by.count()); }
};

inline v1::ObjectRef ref(const std::string& key, const std::string& tenant = kTenant,
                         const std::string& bucket = kBucket) {
  v1::ObjectRef r;
  r.set_tenant(tenant);
  r.set_bucket(bucket);
  r.set_key(key);
  return r;
}

inline v1::BulkWriteItem write_item(const std::string& key, const std::string& body) {
  v1::BulkWriteItem item;
  v1::ObjectWrite* write = item.mutable_write();
  *write->mutable_object() = ref(key);
  write->set_body(body);
  write->set_content_type("application/json");
  write->set_write_mode(1);
  return item;
}

inline v1::StartPutRequest start_put_request(const v1::ObjectRef& object) {
  v1::StartPutRequest request;
  *request.mutable_object() = object;
  request.set_content_type("application/json");
  request.set_write_mode(1);
  // Calling the mutable accessor is enough to mark this message field as present, with its
  // contents left at their defaults.
  request.mutable_case_5();
  return request;
}

// Runs a store inside the test process and calls it through real stubs. SetUp starts one with the
// default options; a test that needs others changes the result of options() and calls start again,
// which replaces the store, channel and stubs.
class StoreTest : public ::testing::Test {
 protected:
  // Options for the store; tests may change them before start().
  Options options() {
    Options o;
    o.listen_address = "127.0.0.1:0";
    o.root = root_.path() / "store";
    o.client_id = kClientId;
    o.client_secret = kSecret;
    o.token_lifetime_seconds = 600;
    // Token and put expiry follow clock_, so a test passes a lifetime of 600 seconds by advancing
    // it instead of waiting.
    o.clock = clock_.function();
    return o;
  }

  void start(Options o) {
    auto started = DevStore::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    store_ = std::move(*started);
    // The port was picked by the system, so the address is known only once the store has started.
    channel_ = grpc::CreateChannel(store_->address(), grpc::InsecureChannelCredentials());
    credentials_ = v1::CredentialService::NewStub(channel_);
    objects_ = v1::ObjectService::NewStub(channel_);
  }
  void SetUp() override { start(options()); }

  // A gRPC client context serves a single call, so each call needs a new one. The deadline runs on
  // real time, not on clock_, and ends a call that hangs. An empty `authorization` sends no header
  // at all.
  std::unique_ptr<grpc::ClientContext> context(
      const std::string& authorization = {},
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    if (!authorization.empty())
      ctx->AddMetadata("authorization", authorization);
    return ctx;
  }

  grpc::Status exchange(const std::string& id, const std::string& secret, v1::AccessToken* out) {
    v1::ExchangeClientCredentialsRequest request;
    request.set_client_id(id);
    request.set_client_secret(secret);
    // The temporary context lives until the end of this statement, which covers the whole blocking
    // call.
    return credentials_->ExchangeClientCredentials(context().get(), request, out);
  }

  // A fresh valid bearer token.
  std::string token() {
    // Each use performs another exchange and so adds one more token to the store's table.
    v1::AccessToken answer;
    grpc::Status status = exchange(kClientId, kSecret, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return answer.access_token();
  }
  std::string bearer() { return "Bearer " + token(); }

  grpc::Status bulk_write(const std::string& authorization, const v1::BulkWriteRequest& request,
                          v1::BulkWriteResponse* response) {
    return objects_->BulkWrite(context(authorization).get(), request, response);
  }

  grpc::Status put_stream(const std::string& authorization,
                          const std::vector<v1::PutRequest>& messages, v1::PutToken* out) {
    auto ctx = context(authorization);
    auto writer = objects_->Put(ctx.get(), out);
    for (const auto& message : messages) {
      // A failed Write means the stream has already ended; Finish below then tells why.
      if (!writer->Write(message))
        break;
    }
    writer->WritesDone();
    return writer->Finish();
  }

  // Runs StartPut, Put with `chunks`, PutEnd; the status of the first call that fails.
  grpc::Status put_object(const std::string& authorization, const v1::ObjectRef& object,
                          const std::vector<std::string>& chunks,
                          v1::MutationReceipt* receipt = nullptr) {
    v1::PutToken first;
    grpc::Status status =
        objects_->StartPut(context(authorization).get(), start_put_request(object), &first);
    if (!status.ok())
      return status;
    std::vector<v1::PutRequest> messages;
    // Every message carries the first token, as the store refuses a stream that changes it. With
    // no chunks nothing is sent, and Put fails with INVALID_ARGUMENT; one empty chunk stores an
    // empty object.
    for (const auto& chunk : chunks) {
      v1::PutRequest message;
      *message.mutable_token() = first;
      message.set_data(chunk);
      messages.push_back(message);
    }
    v1::PutToken second;
    status = put_stream(authorization, messages, &second);
    if (!status.ok())
      return status;
    v1::MutationReceipt ignored;
    return objects_->PutEnd(context(authorization).get(), second,
                            receipt != nullptr ? receipt : &ignored);
  }

  // Declared before store_, so it is destroyed after it and the directory outlasts the store.
  tarn::testing::TempDir root_;
  ManualClock clock_;
  std::unique_ptr<DevStore> store_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::CredentialService::Stub> credentials_;
  std::unique_ptr<v1::ObjectService::Stub> objects_;
};

}  // namespace drevon::devstore::testing
