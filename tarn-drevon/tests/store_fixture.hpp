// A development store in-process on 127.0.0.1 port 0 and a store connection to it, for the tests
// of the store writes and of the record writer above them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "drevon/devstore.hpp"
#include "tarn/drevon.hpp"
#include "tarn/testing.hpp"

namespace tarn::testing {

namespace asio = boost::asio;
namespace devstore = drevon::devstore;
using devstore::Method;
using grpc::StatusCode;

inline constexpr const char* kClientId = "collector-7";
inline constexpr const char* kSecret = "s3cret-value";
inline constexpr const char* kTenant = "acme";
inline constexpr const char* kBucket = "metrics";

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_store({}); }

  void start_store(std::function<void(devstore::Options&)> adjust) {
    devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = root_.path() / "store";
    options.client_id = kClientId;
    options.client_secret = kSecret;
    // Runs on the store's threads when a call ends, before the client sees the answer. Tests
    // set on_call_end_ only while no call is running.
    options.on_call_end = [this](Method method, StatusCode code) {
      if (on_call_end_)
        on_call_end_(method, code);
    };
    if (adjust)
      adjust(options);
    auto started = devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    store_ = std::move(*started);
    ClientConfig settings{"http://" + store_->address(), kTenant, kBucket, kClientId, kSecret};
    auto sink = connect(io_.get_executor(), std::move(settings), timing_);
    ASSERT_TRUE(sink) << sink.error().text();
    sink_ = std::move(*sink);
  }

  // Runs one write to its end on a strand of the test's io_context.
  Result<void> run(asio::awaitable<Result<void>> operation) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(operation), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  std::vector<std::size_t> bulk_group_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& request : store_->bulk_write_requests())
      sizes.push_back(static_cast<std::size_t>(request.items_size()));
    return sizes;
  }

  std::vector<StatusCode> call_codes(Method method) const {
    std::vector<StatusCode> codes;
    for (const auto& call : store_->calls()) {
      if (call.method == method)
        codes.push_back(call.status);
    }
    return codes;
  }

  void expect_stored(const std::vector<StoredObject>& objects) const {
    std::vector<std::string> keys;
    for (const StoredObject& object : objects) {
      keys.push_back(object.key);
      EXPECT_EQ(store_->read_object(kTenant, kBucket, object.key), object.body) << object.key;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(store_->list_keys(kTenant, kBucket), keys);
  }

  testing::TempDir root_;
  asio::io_context io_;
  // Long enough for a group of 100 fsync'd objects; hang tests shorten it.
  DrevonTiming timing_{.write_limit = std::chrono::seconds(20),
                       .retry_pause = std::chrono::milliseconds(1)};
  std::function<void(Method, StatusCode)> on_call_end_;
  std::unique_ptr<devstore::DevStore> store_;
  std::shared_ptr<DrevonSink> sink_;
};

inline std::string failure_text(const Result<void>& result) {
  return result ? std::string("<success>") : result.error().text();
}

}  // namespace tarn::testing
