// The fault hooks and the record of received calls.
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "devstore_fixture.hpp"

namespace drevon::devstore::testing {
namespace {

using grpc::StatusCode;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Adds to StoreTest a ready authorization value and a single entry point, call(), that makes a
// valid call of whichever method a test has set a fault on. Because the calls are well formed, a
// status other than OK points to the fault and not to the request.
class FaultTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The token comes from the running store, so the base SetUp has to come first. A test that
    // replaces the store must fetch this value again.
    authorization_ = bearer();
  }

  // One well-formed call of `method` (earlier steps of the put sequence run unfaulted first);
  // its status.
  grpc::Status call(Method method, milliseconds deadline = std::chrono::seconds(10)) {
    // Each case returns, so the INTERNAL status after the switch is reached only by a value
    // outside the cases.
    switch (method) {
      case Method::ExchangeClientCredentials: {
        v1::ExchangeClientCredentialsRequest request;
        request.set_client_id(kClientId);
        request.set_client_secret(kSecret);
        v1::AccessToken answer;
        return credentials_->ExchangeClientCredentials(context({}, deadline).get(), request,
                                                       &answer);
      }
      case Method::BulkWrite: {
        v1::BulkWriteRequest request;
        *request.add_items() = write_item("bulk-" + std::to_string(++serial_), "{}");
        v1::BulkWriteResponse response;
        return objects_->BulkWrite(context(authorization_, deadline).get(), request, &response);
      }
      case Method::StartPut: {
        v1::PutToken token;
        return objects_->StartPut(context(authorization_, deadline).get(),
                                  start_put_request(ref("put")), &token);
      }
      case Method::Put:
      case Method::PutEnd: {
        // Put and PutEnd need a token from the step before, so both start with a real StartPut
        // under the default deadline. If it fails, its status is returned, so a fault set on
        // StartPut would show up here as well.
        v1::PutToken first;
        if (grpc::Status s = objects_->StartPut(context(authorization_).get(),
                                                start_put_request(ref("put")), &first);
            !s.ok())
          return s;
        v1::PutRequest message;
        *message.mutable_token() = first;
        message.set_data("body");
        v1::PutToken second;
        // The caller's deadline is meant for the method under test. For PutEnd the stream gets a
        // fixed 10 seconds instead, so that a 200 ms deadline cannot run out in the Put step and
        // be mistaken for a held PutEnd.
        auto ctx = context(authorization_, method == Method::Put ? deadline : milliseconds(10000));
        auto writer = objects_->Put(ctx.get(), &second);
        // The result of Write is not checked, because Finish still returns the reason when the
        // store ends the stream early.
        writer->Write(message);
        writer->WritesDone();
        grpc::Status streamed = writer->Finish();
        // The second token is filled in by a successful stream, so PutEnd is tried only after one.
        if (method == Method::Put || !streamed.ok())
          return streamed;
        v1::MutationReceipt receipt;
        return objects_->PutEnd(context(authorization_, deadline).get(), second, &receipt);
      }
    }
    return grpc::Status(StatusCode::INTERNAL, "no such method");
  }

  std::string authorization_;
  // Raised before use, so the calls of one test write bulk-1, bulk-2 and so on. RecordsAreBounded
  // relies on this numbering.
  int serial_ = 0;
};

// Put and PutEnd also pass through earlier steps, so this shows too that a fault on one method
// leaves the steps before it alone.
TEST_F(FaultTest, FailNextFailsExactlyThatManyCallsOfThatMethod) {
  for (Method method : kAllMethods) {
    SCOPED_TRACE(std::string(method_name(method)));
    store_->fail_next(method, 2, StatusCode::UNAVAILABLE, "store is tired");
    for (int i = 0; i < 2; ++i) {
      grpc::Status status = call(method);
      EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
      EXPECT_EQ(status.error_message(), "store is tired");
    }
    // With a count of 2 used up by the loop, the third call must reach the normal path without any
    // clearing.
    EXPECT_TRUE(call(method).ok());
  }
}

// The request carries no authorization at all. Getting RESOURCE_EXHAUSTED first and
// UNAUTHENTICATED once the single fault is spent shows that the fault is applied before the token
// is looked at.
TEST_F(FaultTest, FailuresComeBeforeAuthorizationAndStoreNothing) {
  store_->fail_next(Method::BulkWrite, 1, StatusCode::RESOURCE_EXHAUSTED);
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("k", "x");
  v1::BulkWriteResponse response;
  EXPECT_EQ(bulk_write("", request, &response).error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
  EXPECT_EQ(bulk_write("", request, &response).error_code(), StatusCode::UNAUTHENTICATED);
}

// Five failures in a row stand for a fault with no count to run down; only clear_faults ends it.
TEST_F(FaultTest, AlwaysFailsUntilCleared) {
  store_->fail_next(Method::StartPut, DevStore::kAlways, StatusCode::ABORTED);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call(Method::StartPut).error_code(), StatusCode::ABORTED);
  store_->clear_faults(Method::StartPut);
  EXPECT_TRUE(call(Method::StartPut).ok());
}

TEST_F(FaultTest, DelayHoldsEveryCallOfTheMethod) {
  store_->set_delay(Method::BulkWrite, milliseconds(150));
  for (int i = 0; i < 2; ++i) {
    // Taken before the call is built, so the measured time includes the whole delay. The check has
    // only a lower bound, since a busy machine may add to it.
    const auto start = Clock::now();
    EXPECT_TRUE(call(Method::BulkWrite).ok());
    EXPECT_GE(Clock::now() - start, milliseconds(150));
  }
  // A client deadline shorter than the delay ends the call.
  EXPECT_EQ(call(Method::BulkWrite, milliseconds(50)).error_code(), StatusCode::DEADLINE_EXCEEDED);
  // A delay of zero puts the method back to normal, which the last call confirms.
  store_->set_delay(Method::BulkWrite, milliseconds(0));
  EXPECT_TRUE(call(Method::BulkWrite).ok());
}

TEST_F(FaultTest, HangHoldsACallUntilTheClientGivesUp) {
  for (Method method : kAllMethods) {
    SCOPED_TRACE(std::string(method_name(method)));
    store_->hang(method, 1);
    // The 200 ms deadline is what frees the client. For Put and PutEnd it covers only that step,
    // so the earlier steps do not time out.
    EXPECT_EQ(call(method, milliseconds(200)).error_code(), StatusCode::DEADLINE_EXCEEDED);
    // The held call ends on the store's side too, and the next call is served.
    EXPECT_TRUE(store_->wait_for_hanging(method, 0, std::chrono::seconds(2)));
    EXPECT_TRUE(call(method).ok());
  }
  // The two sides see the same event differently: the client gets DEADLINE_EXCEEDED, while the
  // store's record of the abandoned call says CANCELLED.
  const auto calls = store_->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const CallRecord& r) {
    return r.method == Method::BulkWrite && r.status == StatusCode::CANCELLED;
  }));
}

// Two clients are held on other threads, one by a hang and one by a ten-minute delay. Their own
// deadlines are one minute, so an end within seconds can only come from shutdown.
TEST_F(FaultTest, HangingAndDelayedCallsDoNotHoldUpShutdown) {
  store_->hang(Method::BulkWrite);
  store_->set_delay(Method::StartPut, std::chrono::minutes(10));
  // A future from std::async waits for its task when destroyed, so if an assertion leaves the test
  // early it may still take up to the one-minute deadline to return. Only this task makes a
  // BulkWrite and so touches serial_.
  auto hung = std::async(std::launch::async,
                         [&] { return call(Method::BulkWrite, std::chrono::minutes(1)); });
  auto delayed = std::async(std::launch::async,
                            [&] { return call(Method::StartPut, std::chrono::minutes(1)); });
  // Both calls must have arrived before shutdown starts. Otherwise the store could stop with
  // nothing held and the timing below would prove nothing.
  ASSERT_TRUE(store_->wait_for_call_count(Method::BulkWrite, 1, std::chrono::seconds(10)));
  ASSERT_TRUE(store_->wait_for_call_count(Method::StartPut, 1, std::chrono::seconds(10)));
  EXPECT_EQ(store_->hanging_calls(Method::BulkWrite), 1u);

  const auto start = Clock::now();
  store_->shutdown();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Waiting with a limit before get() turns a client that is still stuck into a reported failure.
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(delayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(hung.get().ok());
  EXPECT_FALSE(delayed.get().ok());
  store_->shutdown();  // again: nothing happens
}

TEST_F(FaultTest, CraftedBulkAnswersReplaceTheStoresOwn) {
  // For two items the loop gives indexes 1 and 0, then an empty outcome for index 0 is added:
  // three outcomes for two items, out of order and with a duplicate. A client can be tested
  // against answers of this kind.
  store_->answer_next_bulk_write([](const v1::BulkWriteRequest& request) {
    std::vector<CraftedOutcome> outcomes;
    for (int i = request.items_size() - 1; i >= 0; --i)
      outcomes.push_back({static_cast<std::uint32_t>(i), OutcomeShape::Receipt});
    outcomes.push_back({0, OutcomeShape::Empty});
    return craft_bulk_response(outcomes);
  });
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("a", "1");
  *request.add_items() = write_item("b", "2");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(authorization_, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 3);
  EXPECT_EQ(response.outcomes(0).index(), 1u);
  EXPECT_TRUE(response.outcomes(0).has_receipt());
  EXPECT_EQ(response.outcomes(1).index(), 0u);
  EXPECT_EQ(response.outcomes(2).outcome_case(), v1::BulkOutcome::OUTCOME_NOT_SET);
  // A crafted answer takes the place of the write by default, so receipts were returned although
  // nothing was stored.
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());

  // Only the next one: then the store answers for itself again.
  ASSERT_TRUE(bulk_write(authorization_, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 2);
  EXPECT_EQ(store_->list_keys(kTenant, kBucket), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FaultTest, CraftedAnswersCanStoreTheItemsToo) {
  // With store_items set, the write happens but the answer reports a failure. This is the case
  // where a client is told less than what was really done.
  store_->answer_next_bulk_write(
      [](const v1::BulkWriteRequest&) {
        return craft_bulk_response({{0, OutcomeShape::Failure}});
      },
      1, /*store_items=*/true);
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("applied", "1");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(authorization_, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 1);
  ASSERT_TRUE(response.outcomes(0).has_failure());
  EXPECT_FALSE(response.outcomes(0).failure().error().symbol().empty());
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "applied"), "1");
}

// Unlike the faults of fail_next, a crafted answer comes after the token check, so a bad token
// still gets its own refusal.
TEST_F(FaultTest, CraftedAnswersNeedAuthorizationFirst) {
  store_->answer_next_bulk_write(
      [](const v1::BulkWriteRequest&) { return v1::BulkWriteResponse(); });
  v1::BulkWriteResponse response;
  EXPECT_EQ(bulk_write("Bearer nope", {}, &response).error_code(), StatusCode::UNAUTHENTICATED);
}

TEST_F(FaultTest, TheStoreRecordsWhatItReceived) {
  // Drops whatever SetUp caused to be recorded, since the counts and positions below are exact.
  store_->clear_records();
  ASSERT_TRUE(call(Method::PutEnd).ok());
  ASSERT_TRUE(call(Method::ExchangeClientCredentials).ok());
  v1::BulkWriteResponse response;
  EXPECT_FALSE(bulk_write("Bearer wrong", {}, &response).ok());

  for (Method method : kAllMethods)
    EXPECT_EQ(store_->call_count(method), method == Method::BulkWrite ? 1u : 1u)
        << method_name(method);
  const auto calls = store_->calls();
  // call(PutEnd) accounts for three of the five records, as it runs StartPut and Put on the way;
  // the exchange and the refused BulkWrite are the other two.
  ASSERT_EQ(calls.size(), 5u);
  const Method order[] = {Method::StartPut, Method::Put, Method::PutEnd,
                          Method::ExchangeClientCredentials, Method::BulkWrite};
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].method, order[i]) << i;
  EXPECT_EQ(calls[0].authorization, authorization_);
  // The exchange was sent without an entry, and that is recorded as nullopt and not as an empty
  // string.
  EXPECT_EQ(calls[3].authorization, std::nullopt);
  EXPECT_EQ(calls[4].authorization, "Bearer wrong");
  EXPECT_EQ(calls[4].status, StatusCode::UNAUTHENTICATED);

  // The put sequence as received: the StartPut token returned, unchanged, in every Put
  // message, then the Put answer in PutEnd.
  ASSERT_EQ(store_->start_put_requests().size(), 1u);
  EXPECT_EQ(store_->start_put_requests()[0].object().key(), "put");
  ASSERT_EQ(store_->put_streams().size(), 1u);
  ASSERT_EQ(store_->put_streams()[0].size(), 1u);
  EXPECT_EQ(store_->put_streams()[0][0].data(), "body");
  ASSERT_EQ(store_->put_end_requests().size(), 1u);
  ASSERT_EQ(store_->exchange_requests().size(), 1u);
  EXPECT_EQ(store_->exchange_requests()[0].client_id(), kClientId);
  // The only BulkWrite since the records were cleared had a wrong token, so a request is kept even
  // when its call is refused.
  EXPECT_EQ(store_->bulk_write_requests().size(), 1u);
}

TEST_F(FaultTest, RecordsAreBounded) {
  // The fixture's store is dropped before another is started with changed options. The token
  // obtained in SetUp came from the old store, hence the new bearer() below.
  store_.reset();
  Options o = options();
  o.record_capacity = 2;
  start(o);
  authorization_ = bearer();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(call(Method::BulkWrite).ok());
  // The count of calls is not cut by the capacity. Of the four requests, bulk-3 and bulk-4 remain,
  // so the oldest are dropped first and index 1 is the newest.
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 4u);
  EXPECT_EQ(store_->calls().size(), 2u);
  ASSERT_EQ(store_->bulk_write_requests().size(), 2u);
  EXPECT_EQ(store_->bulk_write_requests()[1].items(0).write().object().key(), "bulk-4");
}

TEST_F(FaultTest, CallEndsAreReported) {
  store_.reset();
  Options o = options();
  // The callback holds shared ownership of the list and the mutex, because the store is a fixture
  // member and outlives the locals of this test body.
  auto seen = std::make_shared<std::vector<std::pair<Method, StatusCode>>>();
  auto mutex = std::make_shared<std::mutex>();
  o.on_call_end = [seen, mutex](Method method, StatusCode code) {
    std::lock_guard lock(*mutex);
    seen->emplace_back(method, code);
  };
  start(o);
  v1::AccessToken answer;
  EXPECT_FALSE(exchange(kClientId, "wrong", &answer).ok());
  std::lock_guard lock(*mutex);
  // SetUp's traffic went to the earlier store, which had no callback, so the failed exchange is
  // the single entry.
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].first, Method::ExchangeClientCredentials);
  EXPECT_EQ((*seen)[0].second, StatusCode::UNAUTHENTICATED);
}

// Matching is exact in case for both parsers. Status codes are also accepted as numbers: 16 is the
// highest gRPC code, so 17 gives no value.
TEST(Names, MethodsAndStatusCodesParse) {
  for (Method method : kAllMethods)
    EXPECT_EQ(parse_method(method_name(method)), method);
  EXPECT_EQ(parse_method("bulkwrite"), std::nullopt);
  EXPECT_EQ(parse_status_code("UNAVAILABLE"), StatusCode::UNAVAILABLE);
  EXPECT_EQ(parse_status_code("16"), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(parse_status_code("17"), std::nullopt);
  EXPECT_EQ(parse_status_code("unavailable"), std::nullopt);
  EXPECT_EQ(parse_status_code(""), std::nullopt);
}

TEST(Names, EveryStatusCodeParsesByNameAndNumber) {
  const std::pair<std::string_view, StatusCode> names[] = {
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
  // The number is taken from the enum itself, so OK is tried as "0" and UNAUTHENTICATED as "16".
  for (const auto& [name, code] : names) {
    EXPECT_EQ(parse_status_code(name), code) << name;
    EXPECT_EQ(parse_status_code(std::to_string(static_cast<int>(code))), code) << name;
  }
  EXPECT_EQ(parse_status_code("-1"), std::nullopt);
  // The whole text has to be a number; reading just the leading digit would turn this into
  // CANCELLED.
  EXPECT_EQ(parse_status_code("1x"), std::nullopt);
}

}  // namespace
}  // namespace drevon::devstore::testing

namespace drevon::devstore::testing {
namespace {

TEST_F(StoreTest, ShutdownDoesNotWaitForIdleConnections) {
  // One finished call is enough to open the connection, and no call is in progress when shutdown
  // begins.
  token();  // the fixture's channel stays connected
  const auto start = std::chrono::steady_clock::now();
  store_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace drevon::devstore::testing
