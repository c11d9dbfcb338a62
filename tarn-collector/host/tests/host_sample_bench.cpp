// Cost of one host tick's CPU-side work on the machine it runs on: reading the host's
// statistics and pressure files, building the request, and cutting it into batches.
#include <benchmark/benchmark.h>

#include "tarn/host/sampler.hpp"
#include "tarn/metrics.hpp"

namespace {

void BM_HostSample(benchmark::State& state) {
  tarn::host::HostSampler sampler;
  for (auto _ : state) {
    tarn::host::ExportMetricsRequest request = sampler.sample();
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_HostSample);

void BM_HostSampleAndSplit(benchmark::State& state) {
  tarn::host::HostSampler sampler;
  size_t batches = 0;
  for (auto _ : state) {
    const tarn::host::ExportMetricsRequest request = sampler.sample();
    auto result = tarn::split_metric_batches(request.resource_metrics(), "bench", 256, 262144);
    batches = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_HostSampleAndSplit);

}  // namespace

BENCHMARK_MAIN();
