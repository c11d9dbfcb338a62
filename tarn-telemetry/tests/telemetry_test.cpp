// The collector's own counters: which slot each count lands in, the names the stored points
// carry, the bucket bounds, and counts from several threads at once.
#include "tarn/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarn::telemetry {
namespace {

using namespace std::chrono_literals;

// Runs a status through status_slot and the slot through status_slot_name, so the list of statuses
// and the separate list of names must keep the same order.
TEST(TelemetryNames, StatusSlots) {
  struct Case {
    unsigned status;
    std::string_view name;
  };
  // The last row holds unlisted statuses. 201 shows that the match is exact: it is not counted
  // with 200 for being a success too.
  const Case cases[] = {{200, "200"},   {400, "400"}, {413, "413"},  {415, "415"},
                        {429, "429"},   {500, "500"}, {503, "503"},  {504, "504"},
                        {404, "other"}, {0, "other"}, {201, "other"}};
  for (const Case& c : cases)
    EXPECT_EQ(status_slot_name(status_slot(c.status)), c.name) << c.status;
  // kStatusSlotCount is 9, one past the last slot (8), so this takes the name function's
  // out-of-range path.
  EXPECT_EQ(status_slot_name(kStatusSlotCount), "other");
}

TEST(TelemetryNames, StoreOutcomes) {
  struct Case {
    StoreOutcome outcome;
    std::string_view name;
  };
  // 17 is the numeric value of StoreOutcome::deadline, yet as a gRPC code it must become UNKNOWN
  // and not be cast into that outcome. Code 4, a deadline status carried by gRPC, likewise keeps a
  // name apart from the collector's own "deadline".
  const Case cases[] = {
      {store_outcome_of_code(0), "ok"},
      {store_outcome_of_code(1), "CANCELLED"},
      {store_outcome_of_code(4), "DEADLINE_EXCEEDED"},
      {store_outcome_of_code(8), "RESOURCE_EXHAUSTED"},
      {store_outcome_of_code(14), "UNAVAILABLE"},
      {store_outcome_of_code(16), "UNAUTHENTICATED"},
      {store_outcome_of_code(17), "UNKNOWN"},  // no such gRPC code
      {store_outcome_of_code(-3), "UNKNOWN"},
      {StoreOutcome::deadline, "deadline"},
      {StoreOutcome::rejected, "rejected"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store_outcome_name(c.outcome), c.name) << index(c.outcome);
}

TEST(TelemetryNames, SignalsMethodsAndReasons) {
  EXPECT_EQ(signal_name(Signal::metrics), "metrics");
  EXPECT_EQ(signal_name(Signal::traces), "traces");
  EXPECT_EQ(signal_name(Signal::logs), "logs");
  EXPECT_EQ(store_method_name(StoreMethod::bulk_write), "BulkWrite");
  EXPECT_EQ(store_method_name(StoreMethod::put_sequence), "PutSequence");
  EXPECT_EQ(store_method_name(StoreMethod::credential_exchange), "ExchangeClientCredentials");
  EXPECT_EQ(token_exchange_reason_name(TokenExchangeReason::empty), "empty");
  EXPECT_EQ(token_exchange_reason_name(TokenExchangeReason::expired), "expired");
}

// Checks the bucket search on both sides of a bound, then checks the two tables of bounds against
// each other.
TEST(TelemetryHistogram, BucketBoundsAreInclusiveUpperBounds) {
  struct Case {
    std::uint64_t nanos;
    std::size_t bucket;
  };
  // 500'000 is not above the first bound and stays in bucket 0; one nanosecond more moves to
  // bucket 1. 999'999'999 is above the 0.5 s bound (index 9), so it lands in bucket 10 together
  // with exactly 1 s. Past the last bound, index 14, everything falls into bucket 15.
  const Case cases[] = {
      {0, 0},
      {500'000, 0},
      {500'001, 1},
      {1'000'000, 1},
      {999'999'999, 10},
      {1'000'000'000, 10},
      {20'000'000'000, 14},
      {20'000'000'001, 15},
      {UINT64_MAX, 15},
  };
  for (const Case& c : cases)
    EXPECT_EQ(duration_bucket(c.nanos), c.bucket) << c.nanos;
  for (std::size_t i = 0; i < kDurationBoundsNanos.size(); ++i) {
    // Exact comparison of doubles works here: both operands of the division are exactly
    // representable, so the quotient rounds to the same double as the decimal literal.
    EXPECT_EQ(static_cast<double>(kDurationBoundsNanos[i]) / 1e9, kDurationBoundsSeconds[i]) << i;
    // The search stops at the first bound that is not exceeded, so it needs strictly rising
    // bounds.
    if (i > 0)
      EXPECT_LT(kDurationBoundsNanos[i - 1], kDurationBoundsNanos[i]);
  }
}

// Bumps a private Telemetry and compares its whole snapshot with one built by hand. A count that
// lands in a wrong slot fails the test even if the right slot was bumped as well.
TEST(Telemetry, EachCountLandsInItsOwnSlot) {
  Telemetry telemetry(1234);
  for (int i = 0; i < 3; ++i)
    telemetry.export_answered(Signal::traces, 503);
  // 418 is not a listed status, so it is expected in the last slot.
  telemetry.export_answered(Signal::logs, 418);
  telemetry.export_answered(Signal::metrics, 200);
  telemetry.export_abandoned(Signal::logs);
  telemetry.export_abandoned(Signal::logs);
  telemetry.request_refused();
  telemetry.records_stored(Signal::logs, 7);
  telemetry.records_stored(Signal::metrics, 100);
  telemetry.records_stored(Signal::metrics, 5);
  // 3 ms lies between the 2.5 ms and 5 ms bounds (bucket 3), and 2 s between 1 s and 2.5 s (bucket
  // 11), so the two calls of this method fill different buckets.
  telemetry.store_call(StoreMethod::put_sequence, store_outcome_of_code(14), 3ms);
  telemetry.store_call(StoreMethod::put_sequence, StoreOutcome::ok, 2s);
  // 30 s is above the last bound of 20 s and goes to the extra bucket at the end.
  telemetry.store_call(StoreMethod::bulk_write, StoreOutcome::rejected, 30s);
  telemetry.store_call(StoreMethod::credential_exchange, StoreOutcome::deadline, -1ms);
  telemetry.store_retry(StoreMethod::put_sequence);
  telemetry.store_retry(StoreMethod::put_sequence);
  telemetry.token_exchange(TokenExchangeReason::expired);

  Snapshot expected;
  expected.start_time_unix_nano = 1234;
  expected.exports_answered[index(Signal::traces)][status_slot(503)] = 3;
  expected.exports_answered[index(Signal::logs)][kStatusSlotCount - 1] = 1;
  expected.exports_answered[index(Signal::metrics)][0] = 1;
  expected.exports_abandoned[index(Signal::logs)] = 2;
  expected.requests_refused = 1;
  expected.records_stored[index(Signal::logs)] = 7;
  expected.records_stored[index(Signal::metrics)] = 105;
  auto& put_calls = expected.store_calls[index(StoreMethod::put_sequence)];
  put_calls[14] = 1;
  put_calls[index(StoreOutcome::ok)] = 1;
  expected.store_calls[index(StoreMethod::bulk_write)][index(StoreOutcome::rejected)] = 1;
  expected.store_calls[index(StoreMethod::credential_exchange)][index(StoreOutcome::deadline)] = 1;
  auto& put_durations = expected.store_durations[index(StoreMethod::put_sequence)];
  put_durations.bucket_counts[duration_bucket(3'000'000)] = 1;
  put_durations.bucket_counts[duration_bucket(2'000'000'000)] = 1;
  // 3'000'000 ns for the failed call plus 2'000'000'000 ns for the accepted one: the duration is
  // recorded whatever the outcome.
  put_durations.sum_nanos = 2'003'000'000;
  auto& bulk_durations = expected.store_durations[index(StoreMethod::bulk_write)];
  bulk_durations.bucket_counts[kDurationBucketCount - 1] = 1;
  bulk_durations.sum_nanos = 30'000'000'000;
  // A negative duration (it cannot happen on a steady clock) counts as 0.
  expected.store_durations[index(StoreMethod::credential_exchange)].bucket_counts[0] = 1;
  expected.store_retries[index(StoreMethod::put_sequence)] = 2;
  expected.token_exchanges[index(TokenExchangeReason::expired)] = 1;

  const Snapshot snapshot = telemetry.snapshot();
  // The defaulted comparison covers all the fields, so the gRPC and spool figures, untouched here,
  // must still be zero.
  EXPECT_TRUE(snapshot == expected);
  // count() is summed from the buckets, not stored, and must agree with the two put_sequence calls
  // above.
  EXPECT_EQ(snapshot.store_durations[index(StoreMethod::put_sequence)].count(), 2u);
}

TEST(Telemetry, InFlightGaugeGoesUpAndDown) {
  Telemetry telemetry(0);
  telemetry.request_started();
  telemetry.request_started();
  EXPECT_EQ(telemetry.snapshot().requests_active, 2u);
  telemetry.request_ended();
  EXPECT_EQ(telemetry.snapshot().requests_active, 1u);
  telemetry.request_ended();
  EXPECT_EQ(telemetry.snapshot().requests_active, 0u);
}

// Four threads bump the same counters 50'000 times each. With separate loads and stores in place
// of atomic additions, some of the 200'000 increments could overwrite one another.
TEST(Telemetry, NoCountIsLostAcrossThreads) {
  Telemetry telemetry(0);
  constexpr int kThreads = 4;
  constexpr int kEach = 50'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        telemetry.request_started();
        telemetry.export_answered(Signal::metrics, 200);
        // A duration of 1 ns makes the sum in nanoseconds equal to the number of calls, so kTotal
        // serves for both checks.
        telemetry.store_call(StoreMethod::bulk_write, StoreOutcome::ok, 1ns);
        telemetry.request_ended();
      }
    });
  }
  // The joins must come before the snapshot: they order the threads' relaxed additions before its
  // loads, which makes exact totals a fair demand.
  for (std::thread& thread : threads)
    thread.join();
  const Snapshot snapshot = telemetry.snapshot();
  // The first factor is widened so that the product is computed in 64 bits.
  constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kEach;
  EXPECT_EQ(snapshot.exports_answered[index(Signal::metrics)][status_slot(200)], kTotal);
  EXPECT_EQ(snapshot.store_calls[index(StoreMethod::bulk_write)][index(StoreOutcome::ok)], kTotal);
  EXPECT_EQ(snapshot.store_durations[index(StoreMethod::bulk_write)].count(), kTotal);
  EXPECT_EQ(snapshot.store_durations[index(StoreMethod::bulk_write)].sum_nanos, kTotal);
  // Starts and ends are balanced within each loop pass, so the gauge must return to zero however
  // the threads interleave.
  EXPECT_EQ(snapshot.requests_active, 0u);
}

// process() is built during static initialization, so its start time is set and no later than a
// clock reading taken inside a test, as long as the wall clock is not turned back.
TEST(Telemetry, TheProcessFiguresStartedBeforeTheTest) {
  const std::uint64_t now = unix_nanos_now();
  EXPECT_GT(process().start_time_unix_nano(), 0u);
  EXPECT_LE(process().start_time_unix_nano(), now);
  EXPECT_EQ(&process(), &process());
}

}  // namespace
}  // namespace tarn::telemetry
