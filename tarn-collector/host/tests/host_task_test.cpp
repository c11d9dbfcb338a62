#include "tarn/host/host_task.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "captured_log.hpp"
#include "proc_fixture.hpp"
#include "tarn/drevon.hpp"
#include "tarn/log.hpp"

namespace tarn::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

TEST(TickSchedule, LateTickComesAtOnceAndMissedTicksAreDropped) {
  const Clock::time_point t0{};  // the task's start
  TickSchedule schedule(t0, 10s);
  EXPECT_EQ(schedule.next_due(), t0);  // the first tick is due at once

  struct Step {
    Clock::duration delivered_at;
    Clock::duration next_due;
  };
  const Step steps[] = {
      {0s, 10s},
      {25s, 30s},              // the tick due at 10 comes late at 25; the one at 20 is dropped
      {30s, 40s},              //
      {40s + 5ms, 50s},        // 5 ms late is on time
      {50s + 5ms + 1ns, 60s},  // later than that: the next instant after now
      {80s, 90s},              // due at 60, delivered on the instant 80: next is 90
      {90s + 1ms, 100s},       //
      {135s, 140s},            // due at 100; 110, 120 and 130 are dropped
  };
  for (const Step& step : steps) {
    schedule.delivered(t0 + step.delivered_at);
    EXPECT_EQ(schedule.next_due() - t0, step.next_due)
        << "delivered at " << std::chrono::duration<double>(step.delivered_at).count();
  }
}

using LogCapture = ::tarn::testing::CapturedLog;

class HostTaskTest : public ::testing::Test {
 protected:
  HostTaskTest() {
    proc.write("stat", testing::proc_stat("1 0 1 6 0 0 0 0 0 0"));
    proc.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    proc.write("self/mountinfo", testing::mountinfo_line("8:1", "/", "/", "ext4"));
    proc.write("net/dev", std::string(testing::kNetDevHeader) + "  eth0: 10 0 0 0 0 0 0 0 20 0\n");
    proc.spaces = {{"/", {4096, 100, 50}}};
  }

  HostTaskSettings settings(Clock::duration period, std::string collector_id = "host-test") {
    HostTaskSettings result{period, std::move(collector_id), 7, 4096, {}};
    result.sampler.proc_root = proc.root();
    result.sampler.pressure_directory = proc.root() + "/no-pressure";
    result.sampler.space_query = proc.space_query();
    return result;
  }

  // Runs `task` to its end (at most 30 s, a bound for a hung task rather than a speed goal).
  std::optional<Result<void>> run(asio::awaitable<Result<void>> task) {
    std::optional<Result<void>> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result<void> value) {
      events.push_back("task ended");
      if (!error)
        result = std::move(value);
    });
    io.run_for(30s);
    return result;
  }

  testing::ProcFixture proc;
  asio::io_context io;
  std::vector<std::string> events;
};

std::string host_failure_line_part(std::string_view category) {
  return "\"failure_category\":\"" + std::string(category) + "\"";
}

TEST_F(HostTaskTest, FailedWriteLogsOnceForTheTickAndTheTaskGoesOn) {
  LogCapture log;
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  int calls = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch> batches, uint64_t max_points,
                                uint64_t max_bytes) -> asio::awaitable<Result<void>> {
    ++calls;
    EXPECT_EQ(max_points, 7u);
    EXPECT_EQ(max_bytes, 4096u);
    EXPECT_FALSE(batches.empty());
    if (calls == 1)
      co_return unexpected(Error::store_status(14, "store said no"));
    if (calls == 2)
      co_return ok();
    shutdown->begin_shutdown();
    co_return fail("metric point requires a timestamp");
  };
  const auto result = run(run_host_task(settings(5ms), write, std::move(receiver)));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(calls, 3);

  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"message\":\"Host export failed; observation not stored\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"signal\":\"host_metrics\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"target\":\"tarn_collector::host\""), std::string::npos) << line;
    EXPECT_EQ(line.find("store said no"), std::string::npos) << line;  // no error text
  }
  EXPECT_NE(lines[0].find(host_failure_line_part(failure_category_of_code(14))), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(host_failure_line_part("transport_or_encoding")), std::string::npos)
      << lines[1];
}

TEST_F(HostTaskTest, ShutdownDuringATickTakesEffectAfterItsWrite) {
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  int calls = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    ++calls;
    events.push_back("write started");
    shutdown->begin_shutdown();
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    events.push_back("write finished");
    co_return ok();
  };
  const auto result = run(run_host_task(settings(1ms), write, std::move(receiver)));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"write started", "write finished", "task ended"}));
}

TEST_F(HostTaskTest, SenderGoingAwayEndsTheTask) {
  auto channel = make_shutdown_channel(io.get_executor());
  std::optional<ShutdownSender> sender(std::move(channel.first));
  int calls = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    if (++calls == 2)
      sender.reset();
    co_return ok();
  };
  const auto result = run(run_host_task(settings(1ms), write, std::move(channel.second)));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(calls, 2);
}

TEST_F(HostTaskTest, BatchCuttingErrorEndsTheTaskWithoutAnEvent) {
  LogCapture log;
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  int calls = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    ++calls;
    co_return ok();
  };
  const auto result = run(run_host_task(settings(1ms, "not valid!"), write, std::move(receiver)));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "invalid collector identity");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HostTaskTest, WriterExceptionCountsAsAFailedWrite) {
  LogCapture log;
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    shutdown->begin_shutdown();
    throw std::runtime_error("library failure");
    co_return ok();
  };
  const auto result = run(run_host_task(settings(1ms), write, std::move(receiver)));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(host_failure_line_part("transport_or_encoding")),
            std::string::npos);
}

TEST_F(HostTaskTest, BatchesCarryTheHostRequest) {
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  std::vector<MetricBatch> seen;
  MetricBatchWriter write = [&](std::vector<MetricBatch> batches, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    seen = std::move(batches);
    shutdown->begin_shutdown();
    co_return ok();
  };
  const auto result = run(run_host_task(settings(1ms), write, std::move(receiver)));
  ASSERT_TRUE(result.has_value() && result->has_value());
  // Five fixed metrics, one file system (2), one interface (2), no pressure: one batch each.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0].metric->name(), "tarn.host.cpu.utilization");
  EXPECT_EQ(seen[0].collector_id, "host-test");
  EXPECT_EQ(seen[0].service_name, "tarn-collector");
  EXPECT_EQ(seen[8].metric->name(), "tarn.host.network.transmitted");
}

TEST_F(HostTaskTest, ConfiguredTaskTicksAtOnceAndPassesTheConfiguredBounds) {
  auto config = std::make_shared<Config>();
  config->collector_id = "configured";
  config->host_interval_seconds = 3600;  // only the immediate first tick can happen in the test
  config->max_batch_points = 5;
  config->max_batch_bytes = 2048;
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  int calls = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch> batches, uint64_t max_points,
                                uint64_t max_bytes) -> asio::awaitable<Result<void>> {
    ++calls;
    EXPECT_EQ(max_points, 5u);
    EXPECT_EQ(max_bytes, 2048u);
    EXPECT_GE(batches.size(), 5u);
    EXPECT_EQ(batches.at(0).collector_id, "configured");
    shutdown->begin_shutdown();
    co_return ok();
  };
  const auto result = run(run_host_metrics(write, config, std::move(receiver)));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(calls, 1);
}

// A mount whose statvfs hangs, as a network mount does when its server stops answering: the
// query numbered `hanging_call` (counting from 1, over the sampler's whole life) blocks until the
// mount is released; every other query answers at once. Shared with the sampler thread, which
// may still be inside the hanging query when the test has ended.
struct HangingMount {
  explicit HangingMount(int call) : hanging_call(call) {}

  // The statvfs stand-in; it keeps the mount alive.
  static SpaceQuery query(std::shared_ptr<HangingMount> mount) {
    return [mount](const std::string&) -> std::optional<SpaceFigures> {
      std::unique_lock lock(mount->mutex);
      // Bounded, so that a sampler that blocks its caller shows as a failed test, not a hung one.
      if (++mount->calls == mount->hanging_call)
        mount->released_cv.wait_for(lock, 20s, [&] { return mount->released; });
      return SpaceFigures{4096, 100, 50};
    };
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
  }

  const int hanging_call;
  std::mutex mutex;
  std::condition_variable released_cv;
  int calls = 0;          // guarded by mutex
  bool released = false;  // guarded by mutex
};

// Hands every log line to `on_line` (on the thread that logs) while it lives.
class LogLineHook {
 public:
  explicit LogLineHook(std::function<void(const std::string&)> on_line) {
    previous_ = log::set_line_writer(
        [on_line = std::move(on_line)](std::string_view line) { on_line(std::string(line)); });
  }
  ~LogLineHook() { log::set_line_writer(std::move(previous_)); }
  LogLineHook(const LogLineHook&) = delete;
  LogLineHook& operator=(const LogLineHook&) = delete;

 private:
  log::LineWriter previous_;
};

bool is_host_timeout_failure(const std::string& line) {
  return line.find("\"message\":\"Host export failed; observation not stored\"") !=
             std::string::npos &&
         line.find(host_failure_line_part("transport_or_encoding")) != std::string::npos;
}

TEST_F(HostTaskTest, HangingSampleFailsItsTickAndTheTicksBehindItWithoutQueueingWork) {
  // Creating the sampler queries the mount once (call 1), the first tick once (call 2); the
  // second tick's query hangs. That tick fails when its wait runs out, and every tick after it
  // fails at once without asking the sampler thread for anything, until the mount answers; then
  // the ticks sample and write again.
  auto mount = std::make_shared<HangingMount>(3);
  HostTaskSettings hanging = settings(10ms);
  hanging.sampler.space_query = HangingMount::query(mount);
  hanging.sample_wait = 500ms;

  std::vector<std::string> lines;
  int calls_when_released = -1;
  LogLineHook hook([&](const std::string& line) {
    lines.push_back(line);
    if (lines.size() == 3) {
      calls_when_released = mount->call_count();
      mount->release();
    }
  });
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  int writes = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    ++writes;
    if (calls_when_released >= 0)
      shutdown->begin_shutdown();
    co_return ok();
  };
  const auto result = run(run_host_task(hanging, write, std::move(receiver)));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());

  EXPECT_EQ(calls_when_released, 3);  // the ticks behind the hanging one queued nothing
  EXPECT_GE(mount->call_count(), 4);  // sampling went on once the mount answered
  EXPECT_GE(writes, 1);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines)
    EXPECT_TRUE(is_host_timeout_failure(line)) << line;
}

TEST_F(HostTaskTest, HangingSampleDoesNotHoldUpTheEndOfTheTask) {
  auto mount = std::make_shared<HangingMount>(2);  // the first tick's query hangs
  HostTaskSettings hanging = settings(10ms);
  hanging.sampler.space_query = HangingMount::query(mount);
  hanging.sample_wait = 50ms;

  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  ShutdownSender* shutdown = &sender;
  std::vector<std::string> lines;
  LogLineHook hook([&](const std::string& line) {
    lines.push_back(line);
    if (lines.size() == 2)
      shutdown->begin_shutdown();
  });
  int writes = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    ++writes;
    co_return ok();
  };
  const auto result = run(run_host_task(hanging, write, std::move(receiver)));
  const int calls = mount->call_count();
  mount->release();  // lets the left-behind sampler thread end
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_TRUE(is_host_timeout_failure(line)) << line;
}

TEST_F(HostTaskTest, ShutdownBeforeStartMeansNoTick) {
  auto [sender, receiver] = make_shutdown_channel(io.get_executor());
  sender.begin_shutdown();
  int calls = 0;
  MetricBatchWriter write = [&](std::vector<MetricBatch>, uint64_t,
                                uint64_t) -> asio::awaitable<Result<void>> {
    ++calls;
    co_return ok();
  };
  const auto result = run(run_host_task(settings(1ms), write, std::move(receiver)));
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarn::host
