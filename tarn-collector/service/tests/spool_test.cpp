// The collector binary with a spool, against a development store in this process that goes
// away and comes back: every export answered 200 while the store is away, everything
// acknowledged in the store byte for byte once it is back, across a start during an outage and
// SIGKILL while appending and while draining; a full spool answers 503 and loses nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drevon/devstore.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/child_process.hpp"
#include "tarn/metrics.hpp"
#include "tarn/signals.hpp"
#include "tarn/spool.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using drevon::devstore::DevStore;
using drevon::devstore::Method;
namespace fs = std::filesystem;
namespace json = boost::json;

// The executable under test, run as a child process. What it should have stored is worked out here
// by calling the Tarn library directly, so the tests can compare whole objects with what the store
// holds after an outage or a kill.
const std::string kBinary = TARN_COLLECTOR_BINARY;
constexpr std::string_view kSecret = "spool-test-secret-77a1";
// Used in the configuration and in working out the expected objects. The two must agree, or the
// expected objects would not be those the collector stores.
constexpr const char* kCollectorId = "spool-test";
// One fixed time for all records, so exports differ only by what their number puts into them.
constexpr std::uint64_t kTime = 1'700'000'000'123'456'789ull;

// The port a process listens on, read from /proc: its sockets, then the listening TCP entries
// that are among them. 0 when there is none yet.
int listening_port(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  // With the error code, a process that has already gone gives an empty listing rather than an
  // exception, and the function returns 0.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    // The link reads like socket:[12345]. The prefix takes 8 characters and the closing bracket
    // one, so for this text of 14 the part taken is 5 long: 12345.
    if (target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the table's heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 0A is the kernel's code for a listening socket. The tables cover other processes too,
      // hence the check against this one's inodes. The port is hexadecimal after the colon:
      // 0100007F:1F90 gives 8080. With several listeners the first match wins, so the result is
      // clear only when there is one.
      if (state == "0A" && inodes.count(inode) > 0)
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

// One POST over a fresh HTTP/1.1 connection: the answer's status, or -1 when the exchange failed.
int post(int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Bounds each single send and receive at 150 s. Without it a collector that never answers would
  // block its sender thread, and Load::stop would wait for that thread for ever.
  timeval limit{150, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
                                "Connection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    // send may take only part of a large body, so the rest is offered again from where it stopped.
    while (sent < request.size()) {
      // The tests kill the collector in mid-exchange. Without MSG_NOSIGNAL, writing to the closed
      // connection would raise SIGPIPE and end the test process as well.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // Only the status line matters, so reading ends at the first line end and the rest of the
    // answer is dropped.
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // The status is the three characters after the nine of HTTP/1.1 and its space. An answer cut
    // off before them leaves -1, which callers treat as not acknowledged.
    if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12)
      status = std::stoi(answer.substr(9, 3));
  }
  ::close(fd);
  return status;
}

// One export of each signal, numbered: its body and the objects it stores.
struct Export {
  std::string path;
  std::string body;
  // The keys and bodies expected in the store, computed with the library's own functions from the
  // same request that is sent, so they can be compared byte for byte.
  std::vector<StoredObject> objects;
};

Export metrics_export(int n) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("spool.test.gauge");
  for (int i = 0; i < 20; ++i) {
    auto* point = metric->mutable_gauge()->add_data_points();
    point->set_time_unix_nano(kTime);
    // Number and index give each point its own value, for example 307 for point 7 of export 3, and
    // the attribute below carries the export's number, so points of different exports differ.
    point->set_as_int(n * 100 + i);
    auto* attribute = point->add_attributes();
    attribute->set_key("export");
    attribute->mutable_value()->set_int_value(n);
  }
  Export out{"/v1/metrics", request.SerializeAsString(), {}};
  // The request is split, normalised and encoded in turn, and each of its 20 points yields one
  // expected object.
  auto batches = split_metric_batches(request.resource_metrics(), kCollectorId, 256, 262144);
  auto points = normalize_metric_batches(*batches);
  for (const MetricPoint& point : *points)
    out.objects.push_back(StoredObject{*metric_object_key(point), *encode_metric_point(point)});
  return out;
}

Export traces_export(int n, int spans = 10) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = scope->add_spans();
    std::string trace_id(16, '\x01');
    // The low 16 bits of the number go into the first two bytes, so 258 gives 2 and then 1. Ids
    // repeat after 65536 exports, far more than one run sends.
    trace_id[0] = static_cast<char>(n & 0xff);
    trace_id[1] = static_cast<char>((n >> 8) & 0xff);
    span->set_trace_id(trace_id);
    // Seven fixed bytes and the index plus one make the 8 bytes of a span id; the spans of an
    // export share their trace id and are told apart by this last byte.
    span->set_span_id(std::string(7, '\x02') + static_cast<char>(i + 1));
    span->set_name("op");
    span->set_start_time_unix_nano(kTime);
    span->set_end_time_unix_nano(kTime + 1000);
  }
  Export out{"/v1/traces", request.SerializeAsString(), {}};
  auto records = normalize_spans(request.resource_spans(), kCollectorId);
  for (const SpanRecord& record : *records)
    out.objects.push_back(StoredObject{span_object_key(record), encode_span(record)});
  return out;
}

Export logs_export(int n, int records = 10, std::size_t padding = 0) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* scope = request.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < records; ++i) {
    auto* log = scope->add_log_records();
    log->set_time_unix_nano(kTime);
    // All records have the same time, so the numbers in the text are what makes them distinct. The
    // padding only adds size, for filling the spool quickly.
    log->mutable_body()->set_string_value("export " + std::to_string(n) + " line " +
                                          std::to_string(i) + std::string(padding, '.'));
  }
  Export out{"/v1/logs", request.SerializeAsString(), {}};
  auto entries = normalize_logs(request.resource_logs(), kCollectorId);
  for (const LogEntry& record : *entries)
    out.objects.push_back(StoredObject{log_object_key(record), encode_log_entry(record)});
  return out;
}

// Steady load of all three signals, one sender each; what was acknowledged (200) is kept.
class Load {
 public:
  explicit Load(int port) {
    for (int signal = 0; signal < 3; ++signal) {
      senders_.emplace_back([this, port, signal] {
        // Each signal counts from its own start, 0, 100000 or 200000, so the numbers stay apart
        // from each other and from the 500000 and above that one test sends by hand.
        for (int n = signal * 100000; !stop_; ++n) {
          Export e = signal == 0   ? metrics_export(n)
                     : signal == 1 ? traces_export(n)
                                   : logs_export(n);
          // The exchange runs before the lock is taken, so an answer that is slow for one signal
          // does not keep the others from sending.
          const int status = post(port, e.path, e.body);
          std::lock_guard lock(mutex_);
          ++statuses_[status];
          // Only a 200 is a promise to check later. After a 503 or a broken connection the objects
          // may or may not be stored, and nothing is expected of them.
          if (status == 200)
            acknowledged_.insert(acknowledged_.end(), e.objects.begin(), e.objects.end());
          std::this_thread::sleep_for(50ms);
        }
      });
    }
  }
  // A test may leave early through an ASSERT, and destroying a thread that has not been joined
  // would end the whole process.
  ~Load() { stop(); }
  // May be called more than once, since threads already joined are skipped. Each sender finishes
  // the export it is in, so no acknowledgment is added after this returns.
  void stop() {
    stop_ = true;
    for (std::thread& sender : senders_) {
      if (sender.joinable())
        sender.join();
    }
  }
  std::map<int, int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<StoredObject> acknowledged() {
    std::lock_guard lock(mutex_);
    return acknowledged_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, int> statuses_;
  std::vector<StoredObject> acknowledged_;
  // Declared last, because the threads start in the constructor and use the members above, which
  // must exist by then.
  std::vector<std::thread> senders_;
};

std::size_t segment_files(const fs::path& spool) {
  std::size_t count = 0;
  std::error_code error;
  // Only names that segment_sequence recognises are counted. A directory that does not exist gives
  // 0, the same as an empty spool.
  for (const auto& item : fs::directory_iterator(spool, error))
    count += segment_sequence(item.path().filename().string()) ? 1 : 0;
  return count;
}

class SpoolServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this first start uses a free port. The number is kept, so that a store started later is
    // found at the address already written in the configuration.
    start_store(0);
    store_port_ = store_->port();
  }

  void start_store(int port) {
    drevon::devstore::Options options;
    options.listen_address = "127.0.0.1:" + std::to_string(port);
    // The same directory at every start, which is how objects written before an outage are still
    // there after it.
    options.root = dir_ / "objects";
    options.client_id = "tarn-test";
    options.client_secret = std::string(kSecret);
    auto store = DevStore::start(std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }
  // The store goes away: its port closes and its calls end.
  void stop_store() {
    store_->shutdown();
    store_.reset();
  }
  // The store is back on its port, with everything it had stored.
  void restart_store() { start_store(store_port_); }

  std::string write_config(const std::string& extra = "") {
    // The port is the remembered one, so a configuration can also be written while the store is
    // down. The extra lines stand before the [drevon] header, as they would otherwise belong to
    // that table.
    const std::string text =
        std::string("collector_id = \"") + kCollectorId +
        "\"\nlisten = \"127.0.0.1:0\"\ncollect_host = false\nspool_dir = \"" +
        spool_dir().string() + "\"\n" + extra +
        "\n[drevon]\nendpoint = \"http://127.0.0.1:" + std::to_string(store_port_) +
        "\"\ntenant = \"t1\"\nclient_id = \"tarn-test\"\n" + "client_secret = \"" +
        std::string(kSecret) + "\"\n";
    // One fixed name: a second call replaces the file. Starting again with the same path gives the
    // next collector the same spool directory.
    const fs::path path = dir_ / "collector.toml";
    EXPECT_TRUE(testing::write_file(path, text));
    return path.string();
  }

  fs::path spool_dir() const { return dir_ / "spool"; }

  // Starts the collector, waits for its listening event and finds its port.
  std::unique_ptr<testing::ChildProcess> start_collector(const std::string& config) {
    auto child = std::make_unique<testing::ChildProcess>(
        kBinary, std::vector<std::string>{"--config", config});
    const auto line = child->read_err_line(40s);
    EXPECT_TRUE(line.has_value()) << "no listening event";
    if (line) {
      const json::object event = json::parse(*line).as_object();
      const auto& fields = event.at("fields").as_object();
      EXPECT_EQ(fields.at("message").as_string(), "Tarn Collector listening");
      EXPECT_EQ(fields.at("durable_acknowledgments").as_bool(), true);
      if (const json::value* scrape = fields.if_contains("prometheus_listen_address")) {
        // Two listeners: the OTLP one is the port the event names.
        scrape_address_ = std::string(scrape->as_string());
        const std::string listen(fields.at("listen_address").as_string());
        port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
        return child;
      }
    }
    // With a single listener the port is looked up from outside the process. It is assigned inside
    // the condition, so the wait ends with port_ already set.
    EXPECT_TRUE(testing::eventually([&] { return (port_ = listening_port(child->pid())) != 0; }));
    return child;
  }

  // Waits until the spool has no segment left.
  bool spool_empties(std::chrono::seconds limit) {
    // A spool that was never written to counts as empty as well, so a test that depends on a
    // backlog first checks that segments exist.
    return testing::eventually([&] { return segment_files(spool_dir()) == 0; }, limit);
  }

  void expect_in_store(const std::vector<StoredObject>& objects) {
    std::size_t missing = 0;
    for (const StoredObject& object : objects) {
      const std::optional<std::string> stored = store_->read_object("t1", "metrics", object.key);
      // An absent object compares unequal to any body, so missing and altered objects are both
      // counted. The counter rises for each, but only the first 5 are named, which keeps a large
      // loss readable.
      if (stored != object.body && ++missing <= 5)
        ADD_FAILURE() << "not stored as acknowledged: " << object.key;
    }
    EXPECT_EQ(missing, 0u) << "of " << objects.size();
  }

  testing::TempDir dir_;
  std::unique_ptr<DevStore> store_;
  int store_port_ = 0;
  int port_ = 0;
  std::string scrape_address_;  // the scrape listener's, when the event names one
};

// The value of the series `name` (a whole series name, labels included) in a scrape of
// `address`; nothing when the scrape failed or the series is not in it.
std::optional<std::uint64_t> scraped(const std::string& address, const std::string& name) {
  // With -f curl exits with an error on an HTTP error status, so an error page is never searched
  // for figures.
  const testing::ProcessResult result =
      testing::run_process("/usr/bin/curl", {"-s", "-f", "http://" + address + "/metrics"});
  if (result.exit_status != 0)
    return std::nullopt;
  // The position is found in a copy with one extra newline in front, so in the original it marks
  // the name itself. In the lines a 1 and b 22, the name b is found at 4 and its value starts at 4
  // + 1 + 1 = 6.
  const std::size_t at = ("\n" + result.out).find("\n" + name + " ");
  if (at == std::string::npos)
    return std::nullopt;
  return std::stoull(result.out.substr(at + name.size() + 1));
}

TEST_F(SpoolServiceTest, AStoreAwayForThirtySecondsCostsNoExportItsAnswer) {
  auto collector = start_collector(write_config());
  Load load(port_);
  std::this_thread::sleep_for(3s);
  stop_store();
  std::this_thread::sleep_for(30s);
  restart_store();
  std::this_thread::sleep_for(3s);
  load.stop();

  // One entry in the map means that every answer was alike. A single 503 or -1 during the outage
  // would add a second entry and fail the test.
  const std::map<int, int> statuses = load.statuses();
  std::string answers;
  for (const auto& [status, count] : statuses)
    answers += " " + std::to_string(status) + ": " + std::to_string(count);
  ASSERT_EQ(statuses.size(), 1u) << "answers by status:" << answers << "\n"
                                 << collector->drain_err(1s);
  EXPECT_EQ(statuses.begin()->first, 200);
  EXPECT_GT(statuses.begin()->second, 100);
  // The comparison that follows makes sense only once the spool is empty, as until then
  // acknowledged objects may still be waiting on disk.
  EXPECT_TRUE(spool_empties(150s)) << "the spool did not empty after the store came back";
  expect_in_store(load.acknowledged());
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
}

TEST_F(SpoolServiceTest, AStartDuringAnOutageAnswersTheFirstExportAndStoresItOnceTheStoreIsBack) {
  // The store is gone before the collector exists, so the start itself has to succeed without it.
  stop_store();
  auto collector = start_collector(write_config());
  const Export first = metrics_export(1);
  const Export spans = traces_export(2);
  EXPECT_EQ(post(port_, first.path, first.body), 200);
  EXPECT_EQ(post(port_, spans.path, spans.body), 200);
  // Segments on disk at this point show that the two answers were backed by the spool, the store
  // being away.
  EXPECT_GT(segment_files(spool_dir()), 0u);
  restart_store();
  EXPECT_TRUE(spool_empties(150s));
  expect_in_store(first.objects);
  expect_in_store(spans.objects);
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
}

TEST_F(SpoolServiceTest, NothingAcknowledgedIsLostToASigkillWhileAppendingOrWhileDraining) {
  const std::string config = write_config();
  stop_store();
  std::vector<StoredObject> acknowledged;
  {
    // Killed while appending: the senders are in the middle of their exports.
    auto collector = start_collector(config);
    Load load(port_);
    std::this_thread::sleep_for(3s);
    // The load is still running, so the kill can hit any stage of an export. Sends after it fail
    // with -1 and add nothing to the acknowledged list.
    collector->send_signal(SIGKILL);
    load.stop();
    acknowledged = load.acknowledged();
    ASSERT_FALSE(acknowledged.empty());
  }
  {
    // More while the store is away, then killed while the drainer writes them (each put held
    // a little, so that the drain is under way when the kill comes).
    auto collector = start_collector(config);
    // Forty exports of 10 records add 400 objects to what the first run left in the same spool,
    // enough for the drain to be caught half done.
    for (int n = 0; n < 40; ++n) {
      const Export e = logs_export(500000 + n);
      ASSERT_EQ(post(port_, e.path, e.body), 200);
      acknowledged.insert(acknowledged.end(), e.objects.begin(), e.objects.end());
    }
    restart_store();
    // Has to follow the restart, which creates a new store object; a delay set on the earlier one
    // would be gone.
    store_->set_delay(Method::StartPut, 5ms);
    // Nothing could be stored before, so the first key shows that the drain has begun.
    EXPECT_TRUE(
        testing::eventually([&] { return !store_->list_keys("t1", "metrics").empty(); }, 60s));
    collector->send_signal(SIGKILL);
    // Checks that the kill really came in mid-drain. With no segment left, the test would pass
    // without having tried that case.
    EXPECT_GT(segment_files(spool_dir()), 0u) << "the drain ended before the kill";
    store_->set_delay(Method::StartPut, 0ms);
  }
  // The third collector starts on the spool both kills left behind and has to deliver all of it,
  // including objects the second had already written before its segment was removed.
  auto collector = start_collector(config);
  EXPECT_TRUE(spool_empties(150s));
  expect_in_store(acknowledged);
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
}

// The scrape endpoint keeps answering while the store is away, and shows the spool filling.
TEST_F(SpoolServiceTest, TheScrapeShowsTheSpoolGrowingWhileTheStoreIsAway) {
  auto collector = start_collector(write_config("prometheus_listen = \"127.0.0.1:0\""));
  ASSERT_NE(scrape_address_, "");
  EXPECT_EQ(scraped(scrape_address_, "tarn_collector_spool_bytes"), 0u);
  stop_store();
  std::vector<std::uint64_t> levels;
  for (int n = 0; n < 3; ++n) {
    const Export e = logs_export(700000 + n);
    ASSERT_EQ(post(port_, e.path, e.body), 200);
    // The scrape comes right after the 200, so the figure must already include the export just
    // acknowledged.
    const auto bytes = scraped(scrape_address_, "tarn_collector_spool_bytes");
    ASSERT_TRUE(bytes) << "no scrape while the store is away";
    levels.push_back(*bytes);
  }
  EXPECT_GT(levels[0], 0u);
  EXPECT_GT(levels[1], levels[0]);
  EXPECT_GT(levels[2], levels[1]);
  // Three exports of 10 records each make 30 objects waiting.
  EXPECT_EQ(scraped(scrape_address_, "tarn_collector_spool_objects"), 30u);
  restart_store();
  EXPECT_TRUE(spool_empties(150s));
  // Segment files are counted on disk while this figure comes from the collector, so it gets some
  // time of its own to reach 0.
  EXPECT_TRUE(testing::eventually(
      [&] { return scraped(scrape_address_, "tarn_collector_spool_bytes") == 0u; }, 30s));
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
}

TEST_F(SpoolServiceTest, AFullSpoolAnswers503AndLosesNothing) {
  auto collector = start_collector(write_config("spool_max_bytes = 16777216"));
  stop_store();
  std::vector<StoredObject> acknowledged;
  std::optional<Export> refused;
  // At about 3.2 MB each, five exports come to some 16 MB, so the limit of 16777216 bytes should
  // refuse one at about the sixth. Twelve tries leave room for a difference and still end the
  // loop.
  for (int n = 0; n < 12 && !refused; ++n) {
    Export e = logs_export(n, 16, 100000);  // about 3.2 MB of objects
    const int status = post(port_, e.path, e.body);
    if (status == 200) {
      acknowledged.insert(acknowledged.end(), e.objects.begin(), e.objects.end());
    } else {
      EXPECT_EQ(status, 503);
      refused = std::move(e);
    }
  }
  ASSERT_TRUE(refused) << "the spool never filled";
  // At least three exports of 16 records, so 48 objects, must have been accepted before the
  // refusal; fewer would mean the limit took effect far too early.
  EXPECT_GE(acknowledged.size(), 16u * 3);
  restart_store();
  EXPECT_TRUE(spool_empties(150s));
  expect_in_store(acknowledged);
  // The refused export, sent again, is stored.
  EXPECT_EQ(post(port_, refused->path, refused->body), 200);
  // No wait for the spool is needed here: the store is back and the spool empty, and the objects
  // are expected as soon as the 200 has arrived.
  expect_in_store(refused->objects);
  collector->send_signal(SIGTERM);
  EXPECT_EQ(collector->wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace tarn

// Boost.JSON, compiled into this test alone.
#include <boost/json/src.hpp>
