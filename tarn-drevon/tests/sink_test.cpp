// The store writes against the development store: the retry policy, the per-attempt deadline,
// the checks of bulk answers, and single-object writes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace tarn {
namespace {

using namespace tarn::testing;

// The fixture tests script the in-process store with injected codes, hangs, crafted answers or
// revoked tokens, run a write through sink_, and compare the returned Result with the calls the
// store recorded. SetUp has already connected a sink with the default timing, so a test that
// changes timing_ must call start_store again before the change reaches the sink. The store's
// records and the sink's cached token outlive a single write. Loops that count calls therefore
// clear the records for each case, and a write that follows a successful one normally needs no new
// token exchange.
class SinkTest : public StoreFixture {};

// -- bulk_write: retries -------------------------------------------------------------------

TEST_F(SinkTest, RetryPolicyByStatusCode) {
  struct Case {
    StatusCode code;
    // How many BulkWrite calls in a row the store fails before it answers normally again.
    int failures;
    bool succeeds;
    // Total BulkWrite calls expected, the successful one included; a write makes at most four.
    std::size_t attempts;
    std::string_view category;  // of the failure
  };
  // Three UNAVAILABLE answers still leave a fourth attempt to succeed, while four use up the
  // write. RESOURCE_EXHAUSTED, INVALID_ARGUMENT, PERMISSION_DENIED and INTERNAL end the write on
  // the first answer, so one injected failure is enough to show it.
  const Case cases[] = {
      {StatusCode::UNAVAILABLE, 3, true, 4, ""},
      {StatusCode::UNAVAILABLE, 4, false, 4, "backend_unavailable"},
      {StatusCode::DEADLINE_EXCEEDED, 4, false, 4, "backend_unavailable"},
      {StatusCode::ABORTED, 1, true, 2, ""},
      {StatusCode::RESOURCE_EXHAUSTED, 1, false, 1, "capacity_or_pressure"},
      {StatusCode::INVALID_ARGUMENT, 1, false, 1, "invalid_request"},
      {StatusCode::PERMISSION_DENIED, 1, false, 1, "permission"},
      {StatusCode::INTERNAL, 1, false, 1, "backend_failure"},
      {StatusCode::UNAUTHENTICATED, 4, false, 4, "authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " x" << c.failures);
    store_->clear_records();
    store_->fail_next(Method::BulkWrite, c.failures, c.code, "injected");
    const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}));
    // One entry for each failed call: UNAVAILABLE x3 gives three codes and then OK, UNAVAILABLE x4
    // gives four codes and no OK. The template argument is spelled out because failures is an int
    // and attempts a std::size_t, which std::min cannot deduce together.
    std::vector<StatusCode> expected(std::min<std::size_t>(c.failures, c.attempts), c.code);
    if (c.succeeds)
      expected.push_back(StatusCode::OK);
    EXPECT_EQ(call_codes(Method::BulkWrite), expected);
    if (c.succeeds) {
      EXPECT_TRUE(result) << failure_text(result);
      continue;
    }
    // Must be an ASSERT: error() on a successful result traps and would take down the whole test
    // program.
    ASSERT_FALSE(result);
    EXPECT_EQ(failure_category_of(result.error()), c.category);
    // Searches the cause chain, so the status is found even when another error wraps it. The
    // pointer refers into result and is valid only as long as result is.
    const StoreStatus* status = result.error().find_store_status();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, static_cast<int>(c.code));
    EXPECT_EQ(status->message, "injected");
  }
  store_->clear_faults();
}

TEST_F(SinkTest, PausesDoubleBetweenAttempts) {
  // Pauses of 40, 80 and 160 ms: the write cannot end before their sum.
  timing_.retry_pause = std::chrono::milliseconds(40);
  // The sink made by SetUp pauses 1 ms; only a new connection picks up the 40 ms set above.
  start_store({});
  // Three failures are needed to see all three pauses, since a pause falls only between two
  // attempts.
  store_->fail_next(Method::BulkWrite, 3, StatusCode::UNAVAILABLE);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}})));
  // Only a lower bound is checked, because a busy machine may take longer but can never take less.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 4u);
}

TEST_F(SinkTest, UnauthenticatedForgetsTheTokenAndExchangesAgain) {
  // Fills the sink's token cache, so that there is a token to revoke.
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}})));
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
  // The store stops accepting the cached token: the next write is refused once, exchanges the
  // credentials again and succeeds with the new token.
  store_->revoke_all_tokens();
  // Drops the first write and its exchange from the records; the counts and the call order below
  // cover the second write alone.
  store_->clear_records();
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/2.json", "{}"}})));
  EXPECT_EQ(call_codes(Method::BulkWrite),
            (std::vector<StatusCode>{StatusCode::UNAUTHENTICATED, StatusCode::OK}));
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
  const auto calls = store_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, Method::BulkWrite);
  EXPECT_EQ(calls[1].method, Method::ExchangeClientCredentials);
  EXPECT_EQ(calls[2].method, Method::BulkWrite);
  // Equal values would mean that the retry sent the refused token again.
  EXPECT_NE(calls[0].authorization, calls[2].authorization);
}

// A failed token exchange is not retried by the write, even for UNAVAILABLE, which a BulkWrite
// call would try up to four times. Because the first case leaves no token behind, the second one
// has to exchange as well.
TEST_F(SinkTest, TokenFailureIsReturnedAtOnce) {
  struct Case {
    StatusCode code;
    std::string_view category;
  };
  for (const Case& c : {Case{StatusCode::UNAVAILABLE, "backend_unavailable"},
                        Case{StatusCode::UNAUTHENTICATED, "authentication"}}) {
    store_->clear_records();
    // Only one exchange fails, so a write that wrongly tried again would succeed and be caught by
    // the checks below.
    store_->fail_next(Method::ExchangeClientCredentials, 1, c.code);
    const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(failure_category_of(result.error()), c.category);
    EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
    EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
  }
}

TEST_F(SinkTest, HangingStoreEndsEachAttemptAtTheDeadline) {
  timing_.write_limit = std::chrono::milliseconds(300);
  start_store({});
  // Without a count the hang applies to all four attempts, not just to the first.
  store_->hang(Method::BulkWrite);
  const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}));
  ASSERT_FALSE(result);
  const StoreStatus* status = result.error().find_store_status();
  ASSERT_NE(status, nullptr);
  // 4 is DEADLINE_EXCEEDED in the gRPC numbering.
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(status->message, "Drevon bulk write deadline");
  EXPECT_EQ(failure_category_of(result.error()), "backend_unavailable");
  // The limit holds for each attempt, not for the write: four attempts of 300 ms make about 1.2 s
  // in all.
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 4u);
  // Every abandoned call was cancelled: nothing is left hanging in the store.
  EXPECT_TRUE(store_->wait_for_hanging(Method::BulkWrite, 0, std::chrono::seconds(1)));
}

TEST_F(SinkTest, WritesWaitingForTheStoreHoldNoLock) {
  // The first write hangs until its deadline; a second write meanwhile finishes on its own.
  timing_.write_limit = std::chrono::seconds(3);
  start_store({});
  // Only the first BulkWrite call hangs; the second write and the retry of the first are answered
  // normally.
  store_->hang(Method::BulkWrite, 1);
  // The fixture's run() cannot be used here, since it blocks until its write has ended. Both
  // writes are spawned by hand on strands of their own, and a separate thread runs io_.
  auto slow = asio::co_spawn(asio::make_strand(io_), bulk_write(sink_, {{"k/slow.json", "{}"}}),
                             asio::use_future);
  std::thread runner([this] { io_.run(); });
  // The slow call must have reached the store before the second write starts, or the second write
  // could be the one that hangs.
  ASSERT_TRUE(store_->wait_for_call_count(Method::BulkWrite, 1, std::chrono::seconds(2)));
  auto fast = asio::co_spawn(asio::make_strand(io_), bulk_write(sink_, {{"k/fast.json", "{}"}}),
                             asio::use_future);
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(fast.get());
  // A zero wait only polls: the first write must still be pending, which shows that the second did
  // not have to wait for its deadline.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(store_->hanging_calls(Method::BulkWrite), 1u);
  // io_.run() returns once no work is left, so this waits for the 3 s deadline of the first write
  // and for its second attempt.
  runner.join();
  EXPECT_TRUE(slow.get());  // its second attempt went through
  // Two attempts of the slow write and one of the fast write.
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 3u);
  // Both writes share the token of a single exchange.
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);
}

// -- bulk_write: answer checks ---------------------------------------------------------------

TEST_F(SinkTest, BulkAnswersAreCheckedAndNeverRetried) {
  using devstore::CraftedOutcome;
  using devstore::OutcomeShape;
  constexpr auto R = OutcomeShape::Receipt;
  struct Case {
    std::string_view name;
    // Pairs of item index and outcome shape, in the order in which the answer lists them.
    std::vector<CraftedOutcome> outcomes;  // for three items
    std::string_view failure;              // empty: accepted
  };
  // The count is checked first, so a short answer is incomplete even if it also holds a failure.
  // After that the entries are judged in order and the first bad one decides: in the last case
  // entry 0 has no outcome, which is reported before the repeated index 0 behind it is reached.
  // Order itself is free, and with three items the valid indexes are 0 to 2, so 3 is refused.
  const Case cases[] = {
      {"in order", {{0, R}, {1, R}, {2, R}}, ""},
      {"reversed", {{2, R}, {1, R}, {0, R}}, ""},
      {"one short", {{0, R}, {1, R}}, "Drevon bulk response is incomplete"},
      {"short with a failure",
       {{0, OutcomeShape::Failure}, {1, R}},
       "Drevon bulk response is incomplete"},
      {"one extra", {{0, R}, {1, R}, {2, R}, {2, R}}, "Drevon bulk response is incomplete"},
      {"none", {}, "Drevon bulk response is incomplete"},
      {"repeated index",
       {{0, R}, {0, R}, {2, R}},
       "Drevon bulk response has invalid item identity"},
      {"index equal to the count",
       {{0, R}, {1, R}, {3, R}},
       "Drevon bulk response has invalid item identity"},
      {"failure outcome",
       {{0, R}, {1, OutcomeShape::Failure}, {2, R}},
       "Drevon rejected a metric point; export must be retried"},
      {"missing outcome",
       {{0, R}, {1, R}, {2, OutcomeShape::Empty}},
       "Drevon rejected a metric point; export must be retried"},
      {"identity before outcome",
       {{0, OutcomeShape::Empty}, {0, R}, {1, R}},
       "Drevon rejected a metric point; export must be retried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->clear_records();
    // The handler below captures this copy by value and so does not depend on the loop variable.
    const auto outcomes = c.outcomes;
    store_->answer_next_bulk_write(
        [outcomes](const drevon::v1::BulkWriteRequest&) {
          return devstore::craft_bulk_response(outcomes);
        },
        1);
    const Result<void> result =
        run(bulk_write(sink_, {{"k/a.json", "{}"}, {"k/b.json", "{}"}, {"k/c.json", "{}"}}));
    // Holds for accepted and refused answers alike: a bad answer ends the write without a second
    // call.
    EXPECT_EQ(store_->call_count(Method::BulkWrite), 1u);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << failure_text(result);
      continue;
    }
    EXPECT_EQ(failure_text(result), c.failure);
    EXPECT_EQ(failure_category_of(result.error()), "transport_or_encoding");
  }
}

// An empty group counts as success.
TEST_F(SinkTest, EmptyGroupMakesNoCall) {
  EXPECT_TRUE(run(bulk_write(sink_, {})));
  EXPECT_EQ(store_->call_count(Method::BulkWrite), 0u);
}

// -- write_object ---------------------------------------------------------------------------

TEST_F(SinkTest, WriteObjectRunsThePutSequenceWithTheWholeBody) {
  const std::string body = R"({"schema_version":2,"name":"span"})";
  ASSERT_TRUE(run(write_object(sink_, "trace/v2/a.json", body)));
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "trace/v2/a.json"), body);

  const auto starts = store_->start_put_requests();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].object().tenant(), kTenant);
  EXPECT_EQ(starts[0].object().bucket(), kBucket);
  EXPECT_EQ(starts[0].object().key(), "trace/v2/a.json");
  EXPECT_EQ(starts[0].content_type(), "application/json");
  EXPECT_EQ(starts[0].write_mode(), 1);
  EXPECT_EQ(starts[0].condition_case(), drevon::v1::StartPutRequest::kCase5);
  EXPECT_TRUE(starts[0].field_3().empty());
  EXPECT_EQ(starts[0].field_9(), 0);
  const auto streams = store_->put_streams();
  ASSERT_EQ(streams.size(), 1u);
  // The whole body travels in one stream message.
  ASSERT_EQ(streams[0].size(), 1u);
  EXPECT_EQ(streams[0][0].data(), body);
  for (const auto& call : store_->calls()) {
    // The exchange is left out because it is the call that obtains the token.
    if (call.method != Method::ExchangeClientCredentials) {
      ASSERT_TRUE(call.authorization);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(call.authorization->rfind("Bearer ", 0), 0u);
    }
  }
}

TEST_F(SinkTest, WriteObjectRetriesFromStartPut) {
  struct Case {
    Method method;
    StatusCode code;
    int failures;
    bool succeeds;
    // Counts whole attempts, because a failure in any step starts the sequence again from
    // StartPut. One failed PutEnd therefore gives two StartPut calls, and two failed Put calls
    // give three.
    std::size_t start_puts;
    std::string_view category;
  };
  const Case cases[] = {
      {Method::PutEnd, StatusCode::UNAVAILABLE, 1, true, 2, ""},
      {Method::Put, StatusCode::ABORTED, 2, true, 3, ""},
      {Method::StartPut, StatusCode::UNAVAILABLE, 4, false, 4, "backend_unavailable"},
      {Method::Put, StatusCode::RESOURCE_EXHAUSTED, 1, false, 1, "capacity_or_pressure"},
      {Method::StartPut, StatusCode::PERMISSION_DENIED, 1, false, 1, "permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << devstore::method_name(c.method) << " " << c.code);
    store_->clear_records();
    store_->fail_next(c.method, c.failures, c.code);
    const Result<void> result = run(write_object(sink_, "logs/v2/x.json", "{\"a\":1}"));
    // Removes any injected failure the write did not use up, so that it cannot reach the next
    // case.
    store_->clear_faults();
    EXPECT_EQ(store_->call_count(Method::StartPut), c.start_puts);
    if (c.succeeds) {
      EXPECT_TRUE(result) << failure_text(result);
      EXPECT_EQ(store_->read_object(kTenant, kBucket, "logs/v2/x.json"), "{\"a\":1}");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(failure_category_of(result.error()), c.category);
    }
  }
}

TEST_F(SinkTest, HangingPutEndsAtTheWriteDeadline) {
  timing_.write_limit = std::chrono::milliseconds(300);
  start_store({});
  store_->hang(Method::Put);
  const Result<void> result = run(write_object(sink_, "logs/v2/x.json", "{}"));
  ASSERT_FALSE(result);
  const StoreStatus* status = result.error().find_store_status();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(status->message, "Drevon write deadline");
  EXPECT_EQ(failure_category_of(result.error()), "backend_unavailable");
  // Every attempt gets through StartPut and then hangs in Put, so there are four StartPut calls
  // and PutEnd is never reached.
  EXPECT_EQ(store_->call_count(Method::StartPut), 4u);
  EXPECT_EQ(store_->call_count(Method::PutEnd), 0u);
}

// -- bounds of a write whose objects have somewhere else to go -------------------------------

TEST_F(SinkTest, WithoutTransientRetriesAFailureThatMayPassEndsTheWriteAtOnce) {
  // Turns off the retries for codes such as UNAVAILABLE; the second attempt after UNAUTHENTICATED
  // stays.
  const WriteBounds once{.retry_transient = false};
  struct Case {
    Method method;
    StatusCode code;
    bool succeeds;
    std::size_t attempts;
  };
  const Case cases[] = {
      {Method::BulkWrite, StatusCode::UNAVAILABLE, false, 1},
      {Method::BulkWrite, StatusCode::DEADLINE_EXCEEDED, false, 1},
      {Method::BulkWrite, StatusCode::ABORTED, false, 1},
      {Method::StartPut, StatusCode::UNAVAILABLE, false, 1},
      // An expired token is no sign of a store away: exchanged again and tried again.
      {Method::BulkWrite, StatusCode::UNAUTHENTICATED, true, 2},
      {Method::StartPut, StatusCode::UNAUTHENTICATED, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << devstore::method_name(c.method) << " " << c.code);
    store_->clear_records();
    // A single failure is enough: a second attempt would succeed, so a failed result with one call
    // proves that none was made.
    store_->fail_next(c.method, 1, c.code);
    // Only the chosen branch is evaluated, so just one of the two coroutines is created.
    const Result<void> result =
        run(c.method == Method::BulkWrite ? bulk_write(sink_, {{"k/1.json", "{}"}}, once)
                                          : write_object(sink_, "k/2.json", "{}", once));
    EXPECT_EQ(static_cast<bool>(result), c.succeeds) << failure_text(result);
    EXPECT_EQ(store_->call_count(c.method), c.attempts);
  }
}

TEST_F(SinkTest, AWriteBoundEndsAHangingWriteTokenExchangeIncludedWithItsCallCancelled) {
  // The 200 ms cover the write as a whole, token exchange included. The fixture's write_limit
  // stays at 20 s, so it cannot be what ends these writes.
  const WriteBounds bound{.retry_transient = false, .within = std::chrono::milliseconds(200)};
  for (const Method hanging : {Method::BulkWrite, Method::ExchangeClientCredentials}) {
    SCOPED_TRACE(devstore::method_name(hanging));
    // Lifts the hang of the previous pass; otherwise BulkWrite would still hang while the exchange
    // is being tested.
    store_->clear_faults();
    // Without this the second pass would reuse the token obtained in the first and never reach the
    // hanging exchange. run() takes an awaitable of Result<void>, hence the small wrapping
    // coroutine; the sink is a parameter so that the coroutine frame holds its own reference.
    run([](std::shared_ptr<DrevonSink> sink) -> asio::awaitable<Result<void>> {
      co_await invalidate_token(sink);
      co_return ok();
    }(sink_));
    store_->hang(hanging);
    const auto start = std::chrono::steady_clock::now();
    const Result<void> result = run(bulk_write(sink_, {{"k/1.json", "{}"}}, bound));
    // Generous for a slow machine, yet far below the 20 s write_limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(result);
    const StoreStatus* status = result.error().find_store_status();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 4);
    EXPECT_EQ(status->message, kWriteBoundText);
    EXPECT_EQ(failure_category_of(result.error()), "backend_unavailable");
    // The cancellation reaches the store a little after the write has returned, so the check waits
    // instead of reading the count once.
    EXPECT_TRUE(store_->wait_for_hanging(hanging, 0, std::chrono::seconds(2)));
  }
  store_->clear_faults();
  // The exchange was cut off in the last pass, so this write has to fetch a token and store its
  // object within the same 200 ms.
  EXPECT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}}, bound)));
}

TEST_F(SinkTest, WithoutWaitingForTheConnectionAWriteToAStoreAwayFailsAtOnce) {
  timing_.reconnect_wait = std::chrono::seconds(3);
  start_store({});
  // Sets up the connection and the token first, so that the later writes meet a store that has
  // gone away rather than one never reached.
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}})));
  store_->shutdown();
  const auto start = std::chrono::steady_clock::now();
  const Result<void> at_once = run(bulk_write(
      sink_, {{"k/2.json", "{}"}}, {.retry_transient = false, .wait_for_connection = false}));
  // Taken before the checks so that they do not count towards the time.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(at_once);
  EXPECT_EQ(failure_category_of(at_once.error()), "backend_unavailable");
  EXPECT_LT(took, timing_.reconnect_wait);
  // The same write waiting for the connection gives up only after reconnect_wait.
  const auto waiting_start = std::chrono::steady_clock::now();
  // wait_for_connection is left at its default, which waits; retries stay off, so the time
  // measured is that of one attempt.
  const Result<void> waited =
      run(bulk_write(sink_, {{"k/2.json", "{}"}}, {.retry_transient = false}));
  ASSERT_FALSE(waited);
  EXPECT_GE(std::chrono::steady_clock::now() - waiting_start, timing_.reconnect_wait);
}

// -- authorization value ---------------------------------------------------------------------

TEST(AuthorizationValue, ControlBytesOtherThanTabAreRefused) {
  EXPECT_TRUE(is_valid_metadata_value("Bearer abc.DEF-123_~+/="));
  EXPECT_TRUE(is_valid_metadata_value("Bearer a\tb"));
  EXPECT_TRUE(is_valid_metadata_value("Bearer "));
  // 0x7e is the last printable ASCII character and is accepted; its neighbour 0x7f is refused
  // below, as is 0x1f, the last control byte before the space.
  EXPECT_TRUE(is_valid_metadata_value("Bearer \x7e"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer a\nb"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer a\rb"));
  // The length is given because construction from a plain literal would stop at the zero byte and
  // test only "Bearer a". The ten bytes are the seven of "Bearer ", then a, the zero byte and b.
  EXPECT_FALSE(is_valid_metadata_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(is_valid_metadata_value("Bearer \x1f"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer \x7f"));
}

}  // namespace
}  // namespace tarn
