// The fixture of the real-sender tests: a development store, and the collector binary started
// against it on port 0 (the port read back from its listening event), stopped by SIGTERM at the
// end, when it must exit 0 without a failure event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "drevon/devstore.hpp"
#include "loopback.hpp"
#include "tarn/child_process.hpp"
#include "tarn/testing.hpp"

namespace tarn::testing {

class InteropFixture : public ::testing::Test {
 protected:
  // Top-level configuration lines of a fixture that switches opt-in ways in on.
  virtual std::string extra_config() const { return {}; }

  void SetUp() override {
    using namespace std::chrono_literals;
    drevon::devstore::Options options;
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "objects";
    options.client_id = "tarn-interop";
    options.client_secret = "interop-secret";
    auto store = drevon::devstore::DevStore::start(std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);

    const std::string config =
        "collector_id = \"interop-1\"\nlisten = \"127.0.0.1:0\"\ncollect_host = false\n" +
        extra_config() +
        "[drevon]\nendpoint = \"http://127.0.0.1:" + std::to_string(store_->port()) +
        "\"\ntenant = \"t\"\nbucket = \"b\"\nclient_id = \"tarn-interop\"\n"
        "client_secret = \"interop-secret\"\n";
    ASSERT_TRUE(write_file(dir_ / "collector.toml", config));
    collector_ = std::make_unique<ChildProcess>(
        TARN_COLLECTOR_BINARY,
        std::vector<std::string>{"--config", (dir_ / "collector.toml").string()});
    const auto line = collector_->read_err_line(10s);
    ASSERT_TRUE(line.has_value()) << "no listening event";
    listening_ = *line;
    port_ = announced_port(listening_);
    ASSERT_NE(port_, 0) << listening_;
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    if (!collector_)
      return;
    collector_->send_signal(SIGTERM);
    EXPECT_EQ(collector_->wait_for_exit(20s), 0);
    EXPECT_EQ(collector_->drain_err(1s), "");  // no failure events
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> keys_with_prefix(std::string_view prefix) const {
    std::vector<std::string> keys;
    for (std::string& key : store_->list_keys("t", "b")) {
      if (key.starts_with(prefix))
        keys.push_back(std::move(key));
    }
    return keys;
  }

  boost::json::object stored(const std::string& key) const {
    auto text = store_->read_object("t", "b", key);
    EXPECT_TRUE(text.has_value()) << key;
    return boost::json::parse(text.value_or("{}")).as_object();
  }

  TempDir dir_;
  std::unique_ptr<drevon::devstore::DevStore> store_;
  std::string listening_;  // the collector's listening event
  int port_ = 0;           // announced by the collector
  std::unique_ptr<ChildProcess> collector_;
};

}  // namespace tarn::testing
