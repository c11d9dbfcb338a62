// What counting costs on the request path: one relaxed atomic addition per count (two for a
// store call's duration, plus the bucket search), against a plain addition. The Threads variants
// bump the same counters from several threads at once, the worst case for the cache line.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tarn/telemetry.hpp"

namespace {

using tarn::Signal;
using tarn::telemetry::process;
using tarn::telemetry::StoreMethod;
using tarn::telemetry::StoreOutcome;

void BM_PlainAddition(benchmark::State& state) {
  std::uint64_t count = 0;
  for (auto _ : state) {
    ++count;
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_PlainAddition);

// What the router adds to one export request: the permit gauge up and down, one answer.
void BM_ExportRequestCounts(benchmark::State& state) {
  for (auto _ : state) {
    process().request_started();
    process().export_answered(Signal::metrics, 200);
    process().request_ended();
  }
}
BENCHMARK(BM_ExportRequestCounts)->Threads(1)->Threads(2);

void BM_RecordsStored(benchmark::State& state) {
  for (auto _ : state)
    process().records_stored(Signal::traces, 1);
}
BENCHMARK(BM_RecordsStored)->Threads(1)->Threads(2);

// What the store connection adds to one store call: the call, its duration and the clock reads.
void BM_StoreCallWithClock(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    process().store_call(StoreMethod::bulk_write, StoreOutcome::ok,
                         std::chrono::steady_clock::now() - started);
  }
}
BENCHMARK(BM_StoreCallWithClock)->Threads(1)->Threads(2);

// Once per host tick.
void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) {
    tarn::telemetry::Snapshot snapshot = process().snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot);

}  // namespace
