// Throughput of the development store over loopback gRPC: bulk writes of 100 objects of 1 KiB
// and one-object put sequences, each durable (fsync) before the answer.
#include <benchmark/benchmark.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "drevon/devstore.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "tarn/testing.hpp"

namespace {

namespace v1 = drevon::v1;

// dir is declared before store, so it is destroyed after it: the store's server has stopped before
// its directory object goes away.
struct Bench {
  Bench() {
    // Drops gRPC's own log lines, which would otherwise mix with the benchmark results on the
    // terminal.
    gpr_set_log_function([](gpr_log_func_args*) {});
    drevon::devstore::Options o;
    o.listen_address = "127.0.0.1:0";
    o.root = dir.path();
    o.client_secret = "secret";
    // With recording on, the store would copy every request into its logs under a lock, and that
    // work would count in the timings.
    o.record_capacity = 0;
    store = std::move(*drevon::devstore::DevStore::start(o));
    auto channel = grpc::CreateChannel(store->address(), grpc::InsecureChannelCredentials());
    objects = v1::ObjectService::NewStub(channel);
    auto credentials = v1::CredentialService::NewStub(channel);
    grpc::ClientContext context;
    v1::ExchangeClientCredentialsRequest request;
    request.set_client_id("tarn-dev");
    request.set_client_secret("secret");
    v1::AccessToken token;
    (void)credentials->ExchangeClientCredentials(&context, request, &token);
    // The token is fetched once and reused by every call, so no timed loop includes the exchange.
    authorization = "Bearer " + token.access_token();
  }
  tarn::testing::TempDir dir;
  std::unique_ptr<drevon::devstore::DevStore> store;
  std::unique_ptr<v1::ObjectService::Stub> objects;
  std::string authorization;
};

Bench& bench() {
  // Built on the first call and shared by both benchmarks. The library may run a benchmark
  // function several times, and the static keeps the server from restarting each time.
  static Bench b;
  return b;
}

v1::ObjectRef object_ref(const std::string& key) {
  v1::ObjectRef r;
  r.set_tenant("t");
  r.set_bucket("b");
  r.set_key(key);
  return r;
}

void BM_BulkWrite100x1KiB(benchmark::State& state) {
  Bench& b = bench();
  // Built once outside the timed loop, so every iteration sends the same 100 keys.
  v1::BulkWriteRequest request;
  for (int i = 0; i < 100; ++i) {
    v1::ObjectWrite* write = request.add_items()->mutable_write();
    *write->mutable_object() = object_ref("bulk/" + std::to_string(i));
    write->set_body(std::string(1024, 'x'));
  }
  for (auto _ : state) {
    // A ClientContext serves a single call, so each call needs a new one with its own
    // authorization entry.
    grpc::ClientContext context;
    context.AddMetadata("authorization", b.authorization);
    v1::BulkWriteResponse response;
    if (!b.objects->BulkWrite(&context, request, &response).ok())
      state.SkipWithError("BulkWrite failed");
  }
  // Counts objects, not calls: 10 iterations report 1000 items.
  state.SetItemsProcessed(state.iterations() * 100);
}
// The work happens on server threads and on disk, which the calling thread's CPU time would miss,
// so rates use wall time.
BENCHMARK(BM_BulkWrite100x1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PutSequence1KiB(benchmark::State& state) {
  Bench& b = bench();
  v1::StartPutRequest start;
  *start.mutable_object() = object_ref("put/one");
  // Calling the mutable accessor marks the submessage as present, even though it stays empty.
  start.mutable_case_5();
  for (auto _ : state) {
    grpc::ClientContext c1;
    c1.AddMetadata("authorization", b.authorization);
    v1::PutToken first;
    grpc::Status status = b.objects->StartPut(&c1, start, &first);
    grpc::ClientContext c2;
    c2.AddMetadata("authorization", b.authorization);
    v1::PutToken second;
    auto writer = b.objects->Put(&c2, &second);
    v1::PutRequest message;
    *message.mutable_token() = first;
    message.set_data(std::string(1024, 'x'));
    writer->Write(message);
    // Ends the client's side of the stream; Finish then waits for the store's status, and second
    // is filled by the answer.
    writer->WritesDone();
    status = writer->Finish();
    grpc::ClientContext c3;
    c3.AddMetadata("authorization", b.authorization);
    v1::MutationReceipt receipt;
    // PutEnd is sent only when the stream ended well, because it needs the token the stream
    // returned.
    if (!status.ok() || !b.objects->PutEnd(&c3, second, &receipt).ok())
      state.SkipWithError("put sequence failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutSequence1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
