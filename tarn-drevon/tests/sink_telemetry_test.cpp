// What the store connection counts in the process figures: every store call by method and
// outcome with its duration, the retries, and the credential exchanges by reason. The tests
// read the figures' changes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "tarn/telemetry.hpp"

namespace tarn {
namespace {

using namespace tarn::testing;
using telemetry::index;
using telemetry::Snapshot;
using telemetry::store_outcome_of_code;
using telemetry::StoreMethod;
using telemetry::StoreOutcome;
using telemetry::TokenExchangeReason;

constexpr StoreMethod kBulk = StoreMethod::bulk_write;
// One put_sequence count covers a whole attempt of write_object, not the StartPut, Put and PutEnd
// calls inside it: the plain case below expects exactly one.
constexpr StoreMethod kPut = StoreMethod::put_sequence;
constexpr StoreMethod kExchange = StoreMethod::credential_exchange;

// The store figures counted since `before`.
struct StoreCounts {
  std::vector<std::vector<std::uint64_t>> calls;  // [method][outcome]
  std::vector<std::uint64_t> retries;             // [method]
  std::vector<std::uint64_t> durations;           // calls timed, [method]
  std::vector<std::uint64_t> exchanges;           // [reason]
  // Comparing all four tables at once means that a count under an unexpected method, outcome or
  // reason fails a test just as a missing one does.
  bool operator==(const StoreCounts&) const = default;
};

// Gives each table its full size, filled with zeros. The other helpers index straight into the
// tables, and two vectors of different lengths would never compare equal.
StoreCounts no_counts() {
  return StoreCounts{std::vector<std::vector<std::uint64_t>>(
                         telemetry::kStoreMethodCount,
                         std::vector<std::uint64_t>(telemetry::kStoreOutcomeCount, 0)),
                     std::vector<std::uint64_t>(telemetry::kStoreMethodCount, 0),
                     std::vector<std::uint64_t>(telemetry::kStoreMethodCount, 0),
                     std::vector<std::uint64_t>(telemetry::kTokenExchangeReasonCount, 0)};
}

// The figures belong to the process and keep growing from test to test, so only the difference
// between two snapshots says what one step did. The subtraction is unsigned, so `before` must be
// the earlier snapshot. Each call takes a new snapshot of its own.
StoreCounts counted_since(const Snapshot& before) {
  const Snapshot now = telemetry::process().snapshot();
  StoreCounts counts = no_counts();
  for (size_t m = 0; m < telemetry::kStoreMethodCount; ++m) {
    for (size_t o = 0; o < telemetry::kStoreOutcomeCount; ++o)
      counts.calls[m][o] = now.store_calls[m][o] - before.store_calls[m][o];
    counts.retries[m] = now.store_retries[m] - before.store_retries[m];
    // Only the number of timed calls is compared, since the measured times differ from run to run.
    counts.durations[m] = now.store_durations[m].count() - before.store_durations[m].count();
  }
  for (size_t r = 0; r < telemetry::kTokenExchangeReasonCount; ++r)
    counts.exchanges[r] = now.token_exchanges[r] - before.token_exchanges[r];
  return counts;
}

// Turns counts into the text shown when a comparison fails. Calls and retries appear only when
// they are not zero, exchanges appear for each reason, and the number of timed calls is left out.
std::string describe(const StoreCounts& counts) {
  std::string text;
  for (const StoreMethod method : telemetry::kStoreMethods) {
    for (size_t o = 0; o < telemetry::kStoreOutcomeCount; ++o) {
      if (counts.calls[index(method)][o] != 0) {
        text += std::string(telemetry::store_method_name(method)) + " " +
                std::string(telemetry::store_outcome_name(static_cast<StoreOutcome>(o))) + " x" +
                std::to_string(counts.calls[index(method)][o]) + "; ";
      }
    }
    if (counts.retries[index(method)] != 0)
      text += "retries x" + std::to_string(counts.retries[index(method)]) + "; ";
  }
  for (size_t r = 0; r < counts.exchanges.size(); ++r)
    text += "exchanges[" + std::to_string(r) + "] x" + std::to_string(counts.exchanges[r]) + "; ";
  return text;
}

struct Call {
  StoreMethod method;
  StoreOutcome outcome;
  std::uint64_t times;
};

// The counts of these calls, each timed once, and of these retries and exchanges.
StoreCounts counts_of(std::initializer_list<Call> calls,
                      std::initializer_list<std::pair<StoreMethod, std::uint64_t>> retries = {},
                      std::initializer_list<TokenExchangeReason> exchanges = {}) {
  StoreCounts counts = no_counts();
  for (const Call& call : calls) {
    counts.calls[index(call.method)][index(call.outcome)] += call.times;
    // Every expected call must also have been timed, so the duration count is the sum over the
    // outcomes. With two unavailable calls and one ok call for kBulk, durations[kBulk] becomes 3.
    counts.durations[index(call.method)] += call.times;
  }
  for (const auto& [method, times] : retries)
    counts.retries[index(method)] += times;
  // A reason that is listed twice counts as two exchanges.
  for (const TokenExchangeReason reason : exchanges)
    ++counts.exchanges[index(reason)];
  return counts;
}

class SinkTelemetryTest : public StoreFixture {};

TEST_F(SinkTelemetryTest, EveryStoreCallIsCountedByMethodAndOutcome) {
  // A first write with an empty token cache exchanges the credentials.
  Snapshot before = telemetry::process().snapshot();
  // This write also leaves a token in the cache, which is why the cases below expect no exchange,
  // apart from the one whose tokens are revoked.
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/0.json", "{}"}})));
  EXPECT_EQ(counted_since(before),
            counts_of({{kExchange, StoreOutcome::ok, 1}, {kBulk, StoreOutcome::ok, 1}}, {},
                      {TokenExchangeReason::empty}))
      << describe(counted_since(before));

  // These are gRPC status codes: 14 is UNAVAILABLE, 8 RESOURCE_EXHAUSTED, 16 UNAUTHENTICATED and
  // 10 ABORTED. The table names the same statuses when it injects failures.
  const StoreOutcome unavailable = store_outcome_of_code(14);
  const StoreOutcome exhausted = store_outcome_of_code(8);
  const StoreOutcome unauthenticated = store_outcome_of_code(16);
  const StoreOutcome aborted = store_outcome_of_code(10);
  using devstore::CraftedOutcome;
  using devstore::OutcomeShape;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool bulk;  // a bulk write, else write_object
    bool succeeds;
    StoreCounts expected;
  };
  // Retries count only the attempts after the first: two unavailable answers and one ok make three
  // calls but two retries. In the case with revoked tokens, the reason is empty and not expired,
  // because the refused token is dropped from the cache before the credentials are exchanged
  // again.
  const Case cases[] = {
      {"retried until stored",
       [&] { store_->fail_next(Method::BulkWrite, 2, StatusCode::UNAVAILABLE); }, true, true,
       counts_of({{kBulk, unavailable, 2}, {kBulk, StoreOutcome::ok, 1}}, {{kBulk, 2}})},
      {"not retried",
       [&] { store_->fail_next(Method::BulkWrite, 1, StatusCode::RESOURCE_EXHAUSTED); }, true,
       false, counts_of({{kBulk, exhausted, 1}})},
      {"answer refused",
       [&] {
         // The call itself succeeds here, but its answer reports a failure for the only item. That
         // counts as rejected, not as ok, and brings no retry.
         store_->answer_next_bulk_write([](const drevon::v1::BulkWriteRequest&) {
           return devstore::craft_bulk_response({CraftedOutcome{0, OutcomeShape::Failure}});
         });
       },
       true, false, counts_of({{kBulk, StoreOutcome::rejected, 1}})},
      {"token refused", [&] { store_->revoke_all_tokens(); }, true, true,
       counts_of({{kBulk, unauthenticated, 1},
                  {kExchange, StoreOutcome::ok, 1},
                  {kBulk, StoreOutcome::ok, 1}},
                 {{kBulk, 1}}, {TokenExchangeReason::empty})},
      {"put sequence", [] {}, false, true, counts_of({{kPut, StoreOutcome::ok, 1}})},
      {"put sequence retried", [&] { store_->fail_next(Method::StartPut, 1, StatusCode::ABORTED); },
       false, true, counts_of({{kPut, aborted, 1}, {kPut, StoreOutcome::ok, 1}}, {{kPut, 1}})},
  };
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Taken after prepare(), so that the figures cover the write alone.
    before = telemetry::process().snapshot();
    const std::string object_key = "k/" + std::to_string(++key) + ".json";
    const Result<void> result = c.bulk ? run(bulk_write(sink_, {{object_key, "{}"}}))
                                       : run(write_object(sink_, object_key, "{}"));
    EXPECT_EQ(result.has_value(), c.succeeds) << failure_text(result);
    // One snapshot serves both the comparison and the message, so the text describes exactly the
    // counts that were compared.
    const StoreCounts counted = counted_since(before);
    EXPECT_EQ(counted, c.expected) << describe(counted);
    // Keeps a fault that a case did not use up from reaching the next case.
    store_->clear_faults();
  }
}

TEST_F(SinkTelemetryTest, AnAttemptCutOffByTheDeadlineIsTimedAndRetried) {
  // timing_ is changed before start_store, the order followed wherever these tests adjust it.
  timing_.write_limit = std::chrono::milliseconds(500);
  start_store({});
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/0.json", "{}"}})));  // the token is cached
  // Only one call is held, so the retry after the deadline can go through.
  store_->hang(Method::BulkWrite, 1);
  const Snapshot before = telemetry::process().snapshot();
  ASSERT_TRUE(run(bulk_write(sink_, {{"k/1.json", "{}"}})));
  // The held call, and any other that a slow machine lets run out of time, ends at the deadline
  // and is retried; one call stores the object.
  const StoreCounts counted = counted_since(before);
  // The number of calls cut off is read from the figures and not fixed at 1, because a slow
  // machine may add more. The rest must then agree with it: if 2 were cut off, the test expects 2
  // deadline outcomes, 2 retries, 1 ok and 3 timed calls.
  const std::uint64_t cut_off = counted.calls[index(kBulk)][index(StoreOutcome::deadline)];
  EXPECT_GE(cut_off, 1u);
  EXPECT_EQ(counted,
            counts_of({{kBulk, StoreOutcome::deadline, cut_off}, {kBulk, StoreOutcome::ok, 1}},
                      {{kBulk, cut_off}}))
      << describe(counted);
  const auto& durations_before = before.store_durations[index(kBulk)];
  const auto durations = telemetry::process().snapshot().store_durations[index(kBulk)];
  // Each call cut off waited for the whole limit of 500 ms, so the sum must grow by at least
  // 500,000,000 ns for each one.
  EXPECT_GE(durations.sum_nanos - durations_before.sum_nanos, cut_off * 500'000'000u);
  std::uint64_t slow = 0;  // calls of 0.5 s or more
  for (size_t b = telemetry::duration_bucket(500'000'000); b < telemetry::kDurationBucketCount; ++b)
    slow += durations.bucket_counts[b] - durations_before.bucket_counts[b];
  // Not an exact match, since a slow call that succeeds may land in these buckets too.
  EXPECT_GE(slow, cut_off);
}

TEST_F(SinkTelemetryTest, CredentialExchangesByReasonAndOutcome) {
  // The sink's clock, moved on by the steps below.
  auto ahead = std::make_shared<std::chrono::steady_clock::duration>();
  // The callback shares ownership of the offset, so a later change to *ahead moves the sink's
  // clock without a restart, and the value lives as long as the callback does.
  timing_.now = [ahead] { return std::chrono::steady_clock::now() + *ahead; };
  start_store({});
  // Code 7 is PERMISSION_DENIED, the status injected for the refused exchange.
  const StoreOutcome denied = store_outcome_of_code(7);
  struct Step {
    const char* name;
    std::chrono::hours later;  // the clock moves on this much first
    bool exchange_refused;
    StoreCounts expected;
  };
  // The order matters, because each step starts from the token cache that the previous one left,
  // and the offsets add up to four hours. The refused exchange stores no new token, so the last
  // step finds the old one still expired without moving the clock, and its reason is expired, not
  // empty.
  const Step steps[] = {
      {"empty cache", std::chrono::hours(0), false,
       counts_of({{kExchange, StoreOutcome::ok, 1}, {kBulk, StoreOutcome::ok, 1}}, {},
                 {TokenExchangeReason::empty})},
      {"cached token", std::chrono::hours(0), false, counts_of({{kBulk, StoreOutcome::ok, 1}})},
      {"expired token", std::chrono::hours(2), false,
       counts_of({{kExchange, StoreOutcome::ok, 1}, {kBulk, StoreOutcome::ok, 1}}, {},
                 {TokenExchangeReason::expired})},
      {"exchange refused", std::chrono::hours(2), true,
       counts_of({{kExchange, denied, 1}}, {}, {TokenExchangeReason::expired})},
      {"still expired", std::chrono::hours(0), false,
       counts_of({{kExchange, StoreOutcome::ok, 1}, {kBulk, StoreOutcome::ok, 1}}, {},
                 {TokenExchangeReason::expired})},
  };
  int key = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    *ahead += step.later;
    // Without a token the write ends before any bulk call, so this step expects neither a bulk
    // count nor a retry.
    if (step.exchange_refused)
      store_->fail_next(Method::ExchangeClientCredentials, 1, StatusCode::PERMISSION_DENIED);
    const Snapshot before = telemetry::process().snapshot();
    const Result<void> result =
        run(bulk_write(sink_, {{"k/" + std::to_string(++key) + ".json", "{}"}}));
    EXPECT_EQ(result.has_value(), !step.exchange_refused) << failure_text(result);
    const StoreCounts counted = counted_since(before);
    EXPECT_EQ(counted, step.expected) << describe(counted);
  }
}

}  // namespace
}  // namespace tarn
