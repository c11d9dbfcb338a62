/*
 * Checks the diagnostic log from its public functions down to the exact text of the lines. The
 * tests log real events while a CapturedLog is in place, then read the lines back and parse them
 * as JSON. One test goes through the events and their optional fields, one checks the time format
 * alone, and one logs from several threads at once to see that lines are not torn or lost.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "tarn/log.hpp"

namespace tarn {
namespace {

namespace json = boost::json;

using testing::CapturedLog;

// Boost.JSON iterates an object in insertion order, which for a parsed line is the order of the
// text, so comparing these lists checks the order of the keys as well as their names.
std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object)
    keys.emplace_back(member.key());
  return keys;
}

TEST(DiagnosticLog, EachEventIsOneJsonLineWithKeysInOrder) {
  // One call that logs a single event, and what its line must hold. field_keys and fields_json
  // overlap on purpose of diagnosis: a wrong key shows in the short list, a wrong value in the
  // full text.
  struct Case {
    std::function<void()> emit;
    std::string level;
    std::string target;
    std::vector<std::string> field_keys;
    std::string fields_json;
  };
  // The four listening cases cover both optional addresses absent, either one alone and both
  // together, so an absent address must leave out its key rather than write null.
  const Case cases[] = {
      {[] { log::listening("127.0.0.1:4318"); },
       "INFO",
       "tarn_collector",
       {"message", "listen_address", "durable_acknowledgments"},
       R"({"message":"Tarn Collector listening","listen_address":"127.0.0.1:4318",)"
       R"("durable_acknowledgments":true})"},
      {[] { log::listening("127.0.0.1:4318", "[::1]:4317"); },
       "INFO",
       "tarn_collector",
       {"message", "listen_address", "durable_acknowledgments", "grpc_listen_address"},
       R"({"message":"Tarn Collector listening","listen_address":"127.0.0.1:4318",)"
       R"("durable_acknowledgments":true,"grpc_listen_address":"[::1]:4317"})"},
      {[] { log::listening("127.0.0.1:4318", std::nullopt, "127.0.0.1:9464"); },
       "INFO",
       "tarn_collector",
       {"message", "listen_address", "durable_acknowledgments", "prometheus_listen_address"},
       R"({"message":"Tarn Collector listening","listen_address":"127.0.0.1:4318",)"
       R"("durable_acknowledgments":true,"prometheus_listen_address":"127.0.0.1:9464"})"},
      {[] { log::listening("127.0.0.1:4318", "127.0.0.1:4317", "127.0.0.1:9464"); },
       "INFO",
       "tarn_collector",
       {"message", "listen_address", "durable_acknowledgments", "grpc_listen_address",
        "prometheus_listen_address"},
       R"({"message":"Tarn Collector listening","listen_address":"127.0.0.1:4318",)"
       R"("durable_acknowledgments":true,"grpc_listen_address":"127.0.0.1:4317",)"
       R"("prometheus_listen_address":"127.0.0.1:9464"})"},
      {[] { log::collector_failed("transport_or_encoding"); },
       "ERROR",
       "tarn_collector",
       {"message", "failure_category"},
       R"({"message":"Tarn Collector failed; check configuration/connectivity",)"
       R"("failure_category":"transport_or_encoding"})"},
      {[] { log::export_failed("traces", "backend_unavailable"); },
       "ERROR",
       "tarn_collector::receiver",
       {"message", "signal", "failure_category"},
       R"({"message":"Export failed; request not acknowledged","signal":"traces",)"
       R"("failure_category":"backend_unavailable"})"},
      {[] { log::host_export_failed("authentication"); },
       "ERROR",
       "tarn_collector::host",
       {"message", "signal", "failure_category"},
       R"({"message":"Host export failed; observation not stored","signal":"host_metrics",)"
       R"("failure_category":"authentication"})"},
      {[] { log::spool_segment_corrupt("segment-00000000000000000007.spool"); },
       "ERROR",
       "tarn_collector::spool",
       {"message", "segment"},
       R"({"message":"Spool segment corrupt; moved aside",)"
       R"("segment":"segment-00000000000000000007.spool"})"},
      {[] { log::spool_drainer_failed(); },
       "ERROR",
       "tarn_collector::spool",
       {"message"},
       R"({"message":"Spool drainer failed; restarting"})"},
  };
  // Checks the shape alone, since the events carry the current time; exact values are tested in
  // TimestampHasMicrosecondsAndZ.
  const std::regex timestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
  for (const Case& c : cases) {
    // A new capture for every case, so that the line count below belongs to this event alone.
    CapturedLog captured;
    c.emit();
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // The first newline found must be the last character, so a line break inside the JSON would
    // fail here.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

    const json::object object = json::parse(line).as_object();
    EXPECT_EQ(keys_of(object),
              (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_TRUE(std::regex_match(std::string(object.at("timestamp").as_string()), timestamp));
    EXPECT_EQ(object.at("level").as_string(), c.level);
    EXPECT_EQ(object.at("target").as_string(), c.target);
    EXPECT_EQ(keys_of(object.at("fields").as_object()), c.field_keys);
    // Compares the serialized object, so a durable_acknowledgments written as the string "true"
    // would not pass for the boolean.
    EXPECT_EQ(json::serialize(object.at("fields")), c.fields_json);
  }
}

TEST(DiagnosticLog, TimestampHasMicrosecondsAndZ) {
  using namespace std::chrono;
  // The extra 999 nanoseconds show that the time is cut to microseconds: rounding would give
  // .123457 instead of .123456.
  const system_clock::time_point t =
      system_clock::time_point(seconds(1709596800)) + microseconds(123456) + nanoseconds(999);
  EXPECT_EQ(log::rfc3339_utc_micros(t), "2024-03-05T00:00:00.123456Z");
  // The epoch itself has a zero fraction, which must still be written with six digits.
  EXPECT_EQ(log::rfc3339_utc_micros(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

// Four threads log 200 events each through the one shared writer, so 800 lines must arrive. A lost
// or merged line changes the count.
TEST(DiagnosticLog, ConcurrentEventsStayWholeLines) {
  CapturedLog captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i)
        log::export_failed("metrics", "backend_failure");
    });
  }
  // Joined before the lines are read, so that no event is still on its way.
  for (auto& thread : threads)
    thread.join();
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    // A line mixed with part of another would not parse as one JSON value.
    ASSERT_NO_THROW(json::parse(line)) << line;
  }
}

}  // namespace
}  // namespace tarn

#include <boost/json/src.hpp>
