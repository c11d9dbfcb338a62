// tarn-bench bulk-write: the store's own ingest of objects in BulkWrite groups, as the collector
// groups metric points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "drevon/v1/drevon.grpc.pb.h"
#include "store_floor.hpp"
#include "tool.hpp"

namespace tarn::bench {

// Builds all requests before the timed part, so grouping and copying bodies stay out of the
// figures. Failed calls show up only in the printed line; the exit status is still 0.
int bulk_write(const Args& args) {
  auto opened = open_store_client(args, "bulk-write");
  // An int here is already the exit status.
  if (auto* status = std::get_if<int>(&opened))
    return *status;
  StoreClient& client = std::get<StoreClient>(opened);
  auto group = args.number("--group");
  // Without the option only the object count cuts groups. A value that does not parse becomes 0
  // and is refused below.
  const uint64_t group_bytes =
      args.text("--group-bytes") ? args.number("--group-bytes").value_or(0) : UINT64_MAX;
  if (!group || *group == 0 || *group > 1000 || group_bytes == 0)
    return usage("bulk-write needs --group (1..1000); --group-bytes must be positive");

  // Groups as the collector cuts them: at most `group` objects and `group_bytes` body bytes.
  std::vector<drevon::v1::BulkWriteRequest> requests;
  uint64_t bytes = 0;
  for (const auto& [key, body] : client.objects) {
    // With --group 3 and --group-bytes 100, bodies of 60, 30, 20 and 200 bytes give the groups
    // 60+30, 20 and 200. The items_size() > 0 test lets an object above the byte bound go alone
    // instead of opening an empty group first.
    if (requests.empty() || static_cast<uint64_t>(requests.back().items_size()) >= *group ||
        (requests.back().items_size() > 0 && bytes + body.size() > group_bytes)) {
      requests.emplace_back();
      bytes = 0;
    }
    auto* write = requests.back().add_items()->mutable_write();
    write->mutable_object()->set_tenant(client.tenant);
    write->mutable_object()->set_bucket(client.bucket);
    write->mutable_object()->set_key(key);
    write->set_body(body);
    write->set_content_type("application/json");
    write->set_write_mode(1);
    bytes += body.size();
  }

  auto object_service = drevon::v1::ObjectService::NewStub(client.channel);
  // Atomic because the worker threads add to them at the same time.
  std::atomic<uint64_t> calls{0}, failed_calls{0}, stored{0}, failed_items{0};
  auto [seconds, cpu_seconds] = timed_threads(
      client.concurrency, requests.size(), client.max_seconds,
      [&](uint64_t /*thread*/, std::size_t i) {
        // A ClientContext serves a single call, so each one gets its own, with its own deadline.
        grpc::ClientContext context;
        context.AddMetadata("authorization", client.authorization);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        drevon::v1::BulkWriteResponse response;
        grpc::Status status = object_service->BulkWrite(&context, requests[i], &response);
        ++calls;
        const auto items = static_cast<uint64_t>(requests[i].items_size());
        // No outcomes can be read from a failed call, so its whole group counts as failed.
        if (!status.ok()) {
          ++failed_calls;
          failed_items += items;
          return;
        }
        uint64_t receipts = 0;
        for (const auto& outcome : response.outcomes())
          receipts += outcome.has_receipt() ? 1 : 0;
        // The cap keeps surplus receipts from making the unsigned subtraction below wrap. Five
        // items with three receipts count as 3 stored and 2 failed.
        stored += std::min(receipts, items);
        failed_items += items - std::min(receipts, items);
      });
  // Groups not sent before time ran out are in neither stored nor failed_items, so the two may add
  // up to less than objects.
  std::printf(
      "objects=%llu stored=%llu failed_items=%llu calls=%llu failed_calls=%llu "
      "seconds=%.3f cpu_seconds=%.3f\n",
      static_cast<unsigned long long>(client.objects.size()),
      static_cast<unsigned long long>(stored.load()),
      static_cast<unsigned long long>(failed_items.load()),
      static_cast<unsigned long long>(calls.load()),
      static_cast<unsigned long long>(failed_calls.load()), seconds, cpu_seconds);
  return 0;
}

}  // namespace tarn::bench
