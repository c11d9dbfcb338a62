// What bulk-write and put-objects share, the floor of scripts/bench-cost: the objects to write,
// read before the clock starts, and a channel with a bearer token.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/bench/args.hpp"

namespace tarn::bench {

struct StoreClient {
  std::string tenant;
  std::string bucket;
  std::vector<std::pair<std::string, std::string>> objects;  // key, body; sorted by key
  std::shared_ptr<grpc::Channel> channel;
  std::string authorization;
  uint64_t concurrency = 0;
  uint64_t max_seconds = 0;
};

// Reads the common options, the objects and the secret, and exchanges the credentials. Returns
// the exit status on failure (the message is printed).
std::variant<StoreClient, int> open_store_client(const Args& args, const char* command);

}  // namespace tarn::bench
