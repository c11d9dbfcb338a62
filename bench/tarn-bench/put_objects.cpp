// tarn-bench put-objects: the store's own ingest of objects through the put sequence, one object
// after another on each thread, as the collector writes spans and log records.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "drevon/v1/drevon.grpc.pb.h"
#include "store_floor.hpp"
#include "tool.hpp"

namespace tarn::bench {

namespace {

// The put sequence of one object, as the store client library runs it; the gRPC status of the
// first call that failed.
grpc::Status put_sequence(drevon::v1::ObjectService::Stub& stub, const StoreClient& client,
                          const std::string& key, const std::string& body) {
  // A grpc::ClientContext serves one call only, so each step of the sequence makes its own. The
  // deadline counts from creation, which gives each call 20 seconds rather than the whole
  // sequence.
  auto context = [&] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", client.authorization);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  };
  drevon::v1::StartPutRequest start;
  start.mutable_object()->set_tenant(client.tenant);
  start.mutable_object()->set_bucket(client.bucket);
  start.mutable_object()->set_key(key);
  start.set_content_type("application/json");
  start.set_write_mode(1);
  // Calling the mutable accessor marks this field as present, even though nothing is set inside
  // it.
  start.mutable_case_5();
  drevon::v1::PutToken first;
  grpc::Status status = stub.StartPut(context().get(), start, &first);
  if (!status.ok())
    return status;

  drevon::v1::PutToken second;
  {
    // The context is named because it must outlive the stream. In the unary calls a temporary is
    // enough, as it lives until the call has returned.
    auto put_context = context();
    auto writer = stub.Put(put_context.get(), &second);
    drevon::v1::PutRequest message;
    *message.mutable_token() = first;
    message.set_data(body);
    writer->Write(message);
    writer->WritesDone();
    // A stream that broke during the write is reported here. The second token, which PutEnd needs,
    // is filled in only when the stream ends well.
    status = writer->Finish();
  }
  if (!status.ok())
    return status;

  drevon::v1::MutationReceipt receipt;
  return stub.PutEnd(context().get(), second, &receipt);
}

}  // namespace

int put_objects(const Args& args) {
  auto opened = open_store_client(args, "put-objects");
  if (auto* status = std::get_if<int>(&opened))
    return *status;
  StoreClient& client = std::get<StoreClient>(opened);
  auto stub = drevon::v1::ObjectService::NewStub(client.channel);
  std::atomic<uint64_t> stored{0}, failed{0};
  // All threads share one stub and the read-only objects; the atomic counters are the only state
  // they change.
  auto [seconds, cpu_seconds] =
      timed_threads(client.concurrency, client.objects.size(), client.max_seconds,
                    [&](uint64_t /*thread*/, std::size_t i) {
                      const auto& [key, body] = client.objects[i];
                      if (put_sequence(*stub, client, key, body).ok())
                        ++stored;
                      else
                        ++failed;
                    });
  // Objects not started before the time ran out are in neither count, so stored plus failed can be
  // less than objects.
  std::printf("objects=%llu stored=%llu failed=%llu calls=%llu seconds=%.3f cpu_seconds=%.3f\n",
              static_cast<unsigned long long>(client.objects.size()),
              static_cast<unsigned long long>(stored.load()),
              static_cast<unsigned long long>(failed.load()),
              static_cast<unsigned long long>(3 * (stored.load() + failed.load())), seconds,
              cpu_seconds);
  return 0;
}

}  // namespace tarn::bench
