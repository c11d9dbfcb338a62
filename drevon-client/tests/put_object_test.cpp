// The put sequence against the development store.
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "drevon/bridge.hpp"
#include "drevon/client.hpp"
#include "drevon/devstore.hpp"
#include "tarn/testing.hpp"

namespace drevon {
namespace {

using namespace std::chrono_literals;
using devstore::Method;

// Runs `body` on a strand of a two-thread io_context until everything it started has finished.
template <class Body>
void run(Body body, asio::cancellation_slot slot = {}) {
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), std::move(body),
                 asio::bind_cancellation_slot(slot, [](std::exception_ptr failure) {
                   if (failure)
                     std::rethrow_exception(failure);
                 }));
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
}

v1::StartPutRequest start_request(const std::string& key) {
  v1::StartPutRequest request;
  request.mutable_object()->set_tenant("tenant-a");
  request.mutable_object()->set_bucket("traces");
  request.mutable_object()->set_key(key);
  request.set_content_type("application/json");
  request.set_write_mode(1);
  request.mutable_case_5();
  return request;
}

class PutObject : public ::testing::Test {
 protected:
  void SetUp() override {
    devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "store";
    options.client_id = "collector";
    options.client_secret = "secret-value";
    auto store = devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = std::move(*store);
    auto endpoint = parse_endpoint("http://" + store_->address());
    ASSERT_TRUE(endpoint.has_value());
    auto channel = open_channel(*endpoint, ChannelOptions{});
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    channel_ = *channel;

    v1::ExchangeClientCredentialsRequest request;
    request.set_client_id("collector");
    request.set_client_secret("secret-value");
    std::optional<CallResult<v1::AccessToken>> token;
    run([&]() -> asio::awaitable<void> {
      token.emplace(co_await exchange_client_credentials(channel_, request));
    });
    ASSERT_TRUE(token && token->has_value());
    authorization_ = "Bearer " + (*token)->access_token();
    store_->clear_records();
  }

  std::optional<CallResult<v1::MutationReceipt>> put(const std::string& key,
                                                     std::vector<std::string> chunks) {
    std::optional<CallResult<v1::MutationReceipt>> result;
    run([&]() -> asio::awaitable<void> {
      result.emplace(co_await put_object(ObjectClient(channel_, authorization_), start_request(key),
                                         std::move(chunks)));
    });
    return result;
  }

  tarn::testing::TempDir dir_;
  std::unique_ptr<devstore::DevStore> store_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string authorization_;
};

TEST_F(PutObject, SendsStartPutThenOneStreamThenPutEnd) {
  auto result = put("trace/v2/abc", {"{\"span\":", "1}"});
  ASSERT_TRUE(result && result->has_value()) << result->error().error_message();

  const auto starts = store_->start_put_requests();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].SerializeAsString(), start_request("trace/v2/abc").SerializeAsString());

  const auto streams = store_->put_streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_EQ(streams[0].size(), 2u);
  EXPECT_EQ(streams[0][0].data(), "{\"span\":");
  EXPECT_EQ(streams[0][1].data(), "1}");
  EXPECT_FALSE(streams[0][0].token().value().empty());
  EXPECT_EQ(streams[0][0].token().SerializeAsString(), streams[0][1].token().SerializeAsString());

  const auto ends = store_->put_end_requests();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].SerializeAsString(), streams[0][0].token().SerializeAsString());

  const auto calls = store_->calls();
  ASSERT_EQ(calls.size(), 3u);
  const Method order[] = {Method::StartPut, Method::Put, Method::PutEnd};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].method, order[i]);
    EXPECT_EQ(calls[i].authorization, authorization_);
    EXPECT_EQ(calls[i].status, grpc::StatusCode::OK);
  }
  EXPECT_EQ(store_->read_object("tenant-a", "traces", "trace/v2/abc"), "{\"span\":1}");
}

TEST_F(PutObject, TheFirstFailedCallEndsTheSequence) {
  struct Case {
    Method failing;
    grpc::StatusCode code;
    std::size_t puts;
    std::size_t put_ends;
  };
  const Case cases[] = {
      {Method::StartPut, grpc::StatusCode::UNAVAILABLE, 0, 0},
      {Method::Put, grpc::StatusCode::ABORTED, 1, 0},
      {Method::PutEnd, grpc::StatusCode::INTERNAL, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(devstore::method_name(c.failing));
    store_->clear_records();
    store_->fail_next(c.failing, 1, c.code, "injected");
    auto result = put("logs/v2/x", {"{}"});
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().error_code(), c.code);
    EXPECT_EQ(result->error().error_message(), "injected");
    EXPECT_EQ(store_->call_count(Method::StartPut), 1u);
    EXPECT_EQ(store_->call_count(Method::Put), c.puts);
    EXPECT_EQ(store_->call_count(Method::PutEnd), c.put_ends);
  }
  EXPECT_EQ(store_->read_object("tenant-a", "traces", "logs/v2/x"), std::nullopt);
}

TEST_F(PutObject, RevokedTokenIsRefusedWithUnauthenticated) {
  store_->revoke_all_tokens();
  auto result = put("logs/v2/y", {"{}"});
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(PutObject, DeadlineCancelsTheRunningCallAndStartsNoOther) {
  store_->hang(Method::Put, 1);
  std::optional<std::optional<CallResult<v1::MutationReceipt>>> result;
  run([&]() -> asio::awaitable<void> {
    result.emplace(co_await with_deadline(
        put_object(ObjectClient(channel_, authorization_), start_request("k"), {"{}"}), 200ms));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(store_->call_count(Method::PutEnd), 0u);
  EXPECT_TRUE(store_->wait_for_hanging(Method::Put, 0, 2s));
}

TEST_F(PutObject, CancellingTheCoroutineCancelsTheSequence) {
  store_->hang(Method::StartPut, 1);
  std::optional<CallResult<v1::MutationReceipt>> result;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::cancellation_signal signal;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await put_object(ObjectClient(channel_, authorization_),
                                           start_request("k"), {"{}"}));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer timer(strand, 100ms);
  timer.async_wait(
      [&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(store_->call_count(Method::Put), 0u);
  EXPECT_EQ(store_->call_count(Method::PutEnd), 0u);
}

// Under CallLimits: the time limit covers the whole sequence, and a call on a connected channel
// runs past the channel checks for as long as the store takes within the limit.
TEST_F(PutObject, LimitsCoverTheWholeSequenceAndLetAConnectedCallRun) {
  enum class Outcome { stored, limit_passed };
  struct Case {
    const char* name;
    std::function<void(devstore::DevStore&)> fault;
    CallLimits limits;
    Outcome outcome;
  };
  const Case cases[] = {
      {"prompt store", [](devstore::DevStore&) {}, {60s, 100ms}, Outcome::stored},
      {"slow but connected store",
       [](devstore::DevStore& store) { store.set_delay(Method::Put, 500ms); },
       {60s, 100ms},
       Outcome::stored},
      {"hanging Put",
       [](devstore::DevStore& store) { store.hang(Method::Put, 1); },
       {300ms, 100ms},
       Outcome::limit_passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->clear_faults();
    store_->clear_records();
    c.fault(*store_);
    std::optional<LimitedResult<v1::MutationReceipt>> result;
    run([&]() -> asio::awaitable<void> {
      result.emplace(co_await put_object(
          ObjectClient(channel_, authorization_),
          std::make_shared<const v1::StartPutRequest>(start_request("limits")), {"{}"}, c.limits));
    });
    ASSERT_TRUE(result.has_value());
    if (c.outcome == Outcome::stored) {
      ASSERT_TRUE(result->has_value() && (*result)->has_value());
      EXPECT_EQ(store_->read_object("tenant-a", "traces", "limits"), "{}");
    } else {
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(store_->call_count(Method::PutEnd), 0u);
    }
  }
}

// A store that is not there: a call that waits for the channel ends with UNAVAILABLE once a check
// finds the channel still not connected, long before its time limit.
TEST(PutObjectWithoutStore, WaitingForTheChannelEndsWithUnavailable) {
  auto endpoint = parse_endpoint("http://127.0.0.1:1");
  ASSERT_TRUE(endpoint.has_value());
  auto channel = grpc::CreateChannel(endpoint->target, grpc::InsecureChannelCredentials());
  std::optional<LimitedResult<v1::MutationReceipt>> result;
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    result.emplace(
        co_await put_object(ObjectClient(channel, "Bearer x"),
                            std::make_shared<const v1::StartPutRequest>(start_request("k")), {"{}"},
                            CallLimits{60s, 200ms}));
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result && result->has_value() && !(*result)->has_value());
  EXPECT_EQ((*result)->error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ((*result)->error().error_message(), kUnreachableMessage);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace drevon
