// tarn-bench: the helper of scripts/bench-end-to-end.
//
//   tarn-bench make-bodies --out DIR --count N --start-seconds S
//       writes N distinct OTLP ExportMetricsServiceRequest bodies (body-00000.pb ...), each with
//       100 points over three metrics (two gauges, one histogram), a resource of 8 attributes and
//       points of 5 attributes; the timestamps differ from body to body and point to point.
//   tarn-bench post --address HOST:PORT --bodies DIR --connections C --max-requests N
//                   --max-seconds T
//       POSTs the bodies (each at most once) to /v1/metrics over C keep-alive HTTP/1.1
//       connections, until N requests are sent or T seconds have passed.
//   tarn-bench bulk-write --store HOST:PORT --client-id ID --client-secret-file FILE
//                         --tenant T --bucket B --objects DIR --concurrency C --group G
//                         --max-seconds T
//       writes every file under DIR (key = its path below DIR) to the store with BulkWrite, G
//       objects a call, C calls at once, until done or T seconds have passed.
//
// Each command prints one line of key=value figures on standard output; failures go to standard
// error with exit status 1 (2 for usage errors). Only loopback addresses are accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "drevon/message_limits.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace {

namespace fs = std::filesystem;
namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Command line

class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 2; i + 1 < argc; i += 2)
      values_[argv[i]] = argv[i + 1];
    odd_ = (argc - 2) % 2 != 0;
  }
  bool odd() const { return odd_; }
  std::optional<std::string> text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end())
      return std::nullopt;
    return it->second;
  }
  std::optional<uint64_t> number(const std::string& name) const {
    auto value = text(name);
    if (!value || value->empty() || value->size() > 18 ||
        value->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(*value);
  }

 private:
  std::map<std::string, std::string> values_;
  bool odd_ = false;
};

int usage(const char* what) {
  std::fprintf(stderr, "tarn-bench: %s (see the comment at the top of bench/tarn_bench.cpp)\n",
               what);
  return 2;
}

int failure(const std::string& what) {
  std::fprintf(stderr, "tarn-bench: %s\n", what.c_str());
  return 1;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return std::move(out).str();
}

// "127.x.y.z:port" into a socket address; anything else (not loopback) is refused.
std::optional<sockaddr_in> loopback_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return std::nullopt;
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127)
    return std::nullopt;
  unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535)
    return std::nullopt;
  address.sin_port = htons(static_cast<uint16_t>(number));
  return address;
}

// ---------------------------------------------------------------------------------------------
// make-bodies

void add_attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* list,
                   const std::string& key, const std::string& value) {
  auto* kv = list->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

void add_attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* list,
                   const std::string& key, int64_t value) {
  auto* kv = list->Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(value);
}

void add_point_attributes(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* list,
                          uint64_t body, int point) {
  static constexpr const char* kRoutes[] = {"/api/orders", "/api/orders/{id}", "/api/cart",
                                            "/api/users/{id}", "/healthz"};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  static constexpr int64_t kStatuses[] = {200, 201, 204, 400, 404, 500};
  add_attribute(list, "http.route", kRoutes[point % 5]);
  add_attribute(list, "http.request.method", kMethods[(point / 5) % 4]);
  add_attribute(list, "http.response.status_code", kStatuses[(point + body) % 6]);
  add_attribute(list, "server.address", "shop-" + std::to_string(point % 3) + ".internal");
  add_attribute(list, "network.protocol.version", point % 2 == 0 ? "1.1" : "2");
}

std::string make_body(uint64_t index, uint64_t start_seconds) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  auto* attributes = resource_metrics->mutable_resource()->mutable_attributes();
  add_attribute(attributes, "service.name", "checkout");
  add_attribute(attributes, "service.version", "2.14.1");
  add_attribute(attributes, "service.instance.id", "7f3c9a52-1d6e-4b8a-9e0f-3b2a1c5d8e47");
  add_attribute(attributes, "host.name", "node-17.bench.internal");
  add_attribute(attributes, "deployment.environment", "production");
  add_attribute(attributes, "process.pid", int64_t{41233});
  add_attribute(attributes, "telemetry.sdk.name", "opentelemetry");
  add_attribute(attributes, "telemetry.sdk.language", "cpp");
  resource_metrics->set_schema_url("https://opentelemetry.io/schemas/1.24.0");
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  scope_metrics->mutable_scope()->set_name("io.opentelemetry.http");
  scope_metrics->mutable_scope()->set_version("1.24.0");

  // Body `index` covers the second start + index; its points lie 1 ms apart inside it.
  const uint64_t base_ns = (start_seconds + index) * 1'000'000'000ull;
  const uint64_t start_ns = start_seconds * 1'000'000'000ull - 60'000'000'000ull;
  int point = 0;
  for (const char* name : {"http.server.active_requests", "process.cpu.utilization"}) {
    auto* metric = scope_metrics->add_metrics();
    metric->set_name(name);
    metric->set_unit(point == 0 ? "{request}" : "1");
    metric->set_description("A gauge of the benchmark");
    auto* gauge = metric->mutable_gauge();
    for (int i = 0; i < 35; ++i, ++point) {
      auto* p = gauge->add_data_points();
      add_point_attributes(p->mutable_attributes(), index, point);
      p->set_start_time_unix_nano(start_ns);
      p->set_time_unix_nano(base_ns + static_cast<uint64_t>(point) * 1'000'000ull);
      p->set_as_double(0.25 * static_cast<double>((index * 7 + static_cast<uint64_t>(i)) % 97));
    }
  }
  auto* metric = scope_metrics->add_metrics();
  metric->set_name("http.server.request.duration");
  metric->set_unit("s");
  metric->set_description("Duration of HTTP server requests");
  auto* histogram = metric->mutable_histogram();
  histogram->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1,
                                       0.25,  0.5,  0.75,  1.0,  2.5,   5.0};
  for (int i = 0; i < 30; ++i, ++point) {
    auto* p = histogram->add_data_points();
    add_point_attributes(p->mutable_attributes(), index, point);
    p->set_start_time_unix_nano(start_ns);
    p->set_time_unix_nano(base_ns + static_cast<uint64_t>(point) * 1'000'000ull);
    uint64_t count = 0;
    for (std::size_t b = 0; b <= std::size(kBounds); ++b) {
      uint64_t n = (index + b * 3 + static_cast<uint64_t>(i)) % 11;
      p->add_bucket_counts(n);
      count += n;
    }
    for (double bound : kBounds)
      p->add_explicit_bounds(bound);
    p->set_count(count);
    p->set_sum(0.042 * static_cast<double>(count));
    p->set_min(0.001);
    p->set_max(4.2);
  }
  return request.SerializeAsString();
}

int make_bodies(const Args& args) {
  auto out = args.text("--out");
  auto count = args.number("--count");
  auto start_seconds = args.number("--start-seconds");
  if (!out || !count || !start_seconds || *count == 0 || *count > 100000)
    return usage("make-bodies needs --out, --count (1..100000) and --start-seconds");
  std::error_code error;
  fs::create_directories(*out, error);
  if (error)
    return failure("cannot create " + *out + ": " + error.message());
  for (uint64_t i = 0; i < *count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "body-%05llu.pb", static_cast<unsigned long long>(i));
    std::ofstream file(fs::path(*out) / name, std::ios::binary | std::ios::trunc);
    std::string body = make_body(i, *start_seconds);
    file.write(body.data(), static_cast<std::streamsize>(body.size()));
    file.close();
    if (!file)
      return failure(std::string("cannot write ") + name);
  }
  std::printf("bodies=%llu points_per_body=100\n", static_cast<unsigned long long>(*count));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// post: an HTTP/1.1 keep-alive load client

class Connection {
 public:
  explicit Connection(const sockaddr_in& address) : address_(address) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The status of one POST, or 0 on a transport failure (the connection is then closed).
  int post(const std::string& head, const std::string& body) {
    if (fd_ < 0 && !open())
      return 0;
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = head.size() + body.size();
    int part = 0;
    while (left > 0) {
      ssize_t n = ::writev(fd_, parts + part, 2 - part);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return fail();
      left -= static_cast<std::size_t>(n);
      std::size_t used = static_cast<std::size_t>(n);
      while (part < 2 && used >= parts[part].iov_len) {
        used -= parts[part].iov_len;
        ++part;
      }
      if (part < 2) {
        parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + used;
        parts[part].iov_len -= used;
      }
    }
    return read_response();
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return false;
    int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return fail() != 0;
    timeval timeout{130, 0};  // beyond the collector's 120-second request deadline
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
      return fail() != 0;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
      return fail() != 0;
    buffer_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int fail() {
    close();
    return 0;
  }
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  int read_response() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > 65536 || !fill())
        return fail();
    }
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0)
      return fail();
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    else if (lower.find("\r\ntransfer-encoding:") != std::string::npos)
      return fail();  // the collector always sends a length; do not guess
    while (buffer_.size() < length) {
      if (!fill())
        return fail();
    }
    buffer_.erase(0, length);
    if (lower.find("\r\nconnection: close") != std::string::npos)
      close();
    return status;
  }

  sockaddr_in address_;
  int fd_ = -1;
  std::string buffer_;
};

int post(const Args& args) {
  auto address_text = args.text("--address");
  auto bodies_dir = args.text("--bodies");
  auto connections = args.number("--connections");
  auto max_requests = args.number("--max-requests");
  auto max_seconds = args.number("--max-seconds");
  if (!address_text || !bodies_dir || !connections || !max_requests || !max_seconds ||
      *connections == 0 || *connections > 256 || *max_seconds == 0)
    return usage(
        "post needs --address, --bodies, --connections (1..256), --max-requests and "
        "--max-seconds");
  auto address = loopback_address(*address_text);
  if (!address)
    return usage("--address must be a loopback 127.x.y.z:port");

  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(*bodies_dir))
    if (entry.is_regular_file() && entry.path().extension() == ".pb")
      paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> bodies;
  for (const auto& path : paths) {
    auto body = read_file(path);
    if (!body)
      return failure("cannot read " + path.string());
    bodies.push_back(std::move(*body));
  }
  // Every body at most once, so that every accepted request adds distinct objects.
  const std::size_t requests = std::min<std::size_t>(*max_requests, bodies.size());
  if (requests == 0)
    return failure("no bodies in " + *bodies_dir);

  std::vector<std::string> heads;
  for (const auto& body : bodies)
    heads.push_back("POST /v1/metrics HTTP/1.1\r\nHost: " + *address_text +
                    "\r\nContent-Type: application/x-protobuf\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");

  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::map<int, uint64_t> statuses;  // 0: transport failure
  std::vector<double> latencies_ms;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(*max_seconds);
  std::vector<std::thread> threads;
  for (uint64_t c = 0; c < *connections; ++c) {
    threads.emplace_back([&] {
      Connection connection(*address);
      std::map<int, uint64_t> mine;
      std::vector<double> my_latencies;
      for (;;) {
        if (Clock::now() >= stop)
          break;
        std::size_t i = next.fetch_add(1);
        if (i >= requests)
          break;
        auto sent = Clock::now();
        int status = connection.post(heads[i], bodies[i]);
        my_latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++mine[status];
      }
      std::lock_guard lock(mutex);
      for (auto [status, n] : mine)
        statuses[status] += n;
      latencies_ms.insert(latencies_ms.end(), my_latencies.begin(), my_latencies.end());
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t sent = 0;
  std::string status_list;
  for (auto [status, n] : statuses) {
    sent += n;
    status_list +=
        (status_list.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto quantile = [&](double q) {
    if (latencies_ms.empty())
      return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  const uint64_t ok = statuses.count(200) ? statuses[200] : 0;
  std::printf(
      "requests=%llu ok=%llu non_ok=%llu statuses=%s seconds=%.3f p50_ms=%.2f p99_ms=%.2f\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(ok),
      static_cast<unsigned long long>(sent - ok), status_list.c_str(), seconds, quantile(0.50),
      quantile(0.99));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// bulk-write: a plain BulkWrite client of the store

int bulk_write(const Args& args) {
  auto store = args.text("--store");
  auto client_id = args.text("--client-id");
  auto secret_file = args.text("--client-secret-file");
  auto tenant = args.text("--tenant");
  auto bucket = args.text("--bucket");
  auto objects_dir = args.text("--objects");
  auto concurrency = args.number("--concurrency");
  auto group = args.number("--group");
  auto max_seconds = args.number("--max-seconds");
  if (!store || !client_id || !secret_file || !tenant || !bucket || !objects_dir || !concurrency ||
      !group || !max_seconds || *concurrency == 0 || *concurrency > 256 || *group == 0 ||
      *group > 1000 || *max_seconds == 0)
    return usage(
        "bulk-write needs --store, --client-id, --client-secret-file, --tenant, --bucket, "
        "--objects, --concurrency (1..256), --group (1..1000) and --max-seconds");
  if (!loopback_address(*store))
    return usage("--store must be a loopback 127.x.y.z:port");
  auto secret = read_file(*secret_file);
  if (!secret)
    return failure("cannot read the client secret file");
  if (!secret->empty() && secret->back() == '\n')
    secret->pop_back();

  // Every object, read before the clock starts; the store's temporary files are skipped.
  std::vector<std::pair<std::string, std::string>> objects;
  std::error_code error;
  for (fs::recursive_directory_iterator it(*objects_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".devstore-tmp-"))
      continue;
    auto body = read_file(it->path());
    if (!body)
      return failure("cannot read " + it->path().string());
    objects.emplace_back(fs::relative(it->path(), *objects_dir).generic_string(), std::move(*body));
  }
  if (error)
    return failure("cannot list " + *objects_dir + ": " + error.message());
  if (objects.empty())
    return failure("no objects under " + *objects_dir);
  std::sort(objects.begin(), objects.end());

  std::vector<drevon::v1::BulkWriteRequest> requests;
  for (std::size_t i = 0; i < objects.size(); i += *group) {
    auto& request = requests.emplace_back();
    for (std::size_t j = i; j < std::min<std::size_t>(objects.size(), i + *group); ++j) {
      auto* write = request.add_items()->mutable_write();
      write->mutable_object()->set_tenant(*tenant);
      write->mutable_object()->set_bucket(*bucket);
      write->mutable_object()->set_key(objects[j].first);
      write->set_body(objects[j].second);
      write->set_content_type("application/json");
      write->set_write_mode(1);
    }
  }

  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(drevon::kMaxMessageBytes);
  channel_args.SetMaxSendMessageSize(drevon::kMaxMessageBytes);
  auto channel =
      grpc::CreateCustomChannel(*store, grpc::InsecureChannelCredentials(), channel_args);
  auto credentials = drevon::v1::CredentialService::NewStub(channel);
  auto object_service = drevon::v1::ObjectService::NewStub(channel);
  std::string token;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    drevon::v1::ExchangeClientCredentialsRequest request;
    request.set_client_id(*client_id);
    request.set_client_secret(*secret);
    drevon::v1::AccessToken answer;
    grpc::Status status = credentials->ExchangeClientCredentials(&context, request, &answer);
    if (!status.ok())
      return failure("credential exchange failed with gRPC code " +
                     std::to_string(static_cast<int>(status.error_code())));
    token = answer.access_token();
  }
  const std::string authorization = "Bearer " + token;

  std::atomic<std::size_t> next{0};
  std::atomic<uint64_t> calls{0}, failed_calls{0}, stored{0}, failed_items{0};
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(*max_seconds);
  std::vector<std::thread> threads;
  for (uint64_t c = 0; c < *concurrency; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        if (Clock::now() >= stop)
          break;
        std::size_t i = next.fetch_add(1);
        if (i >= requests.size())
          break;
        grpc::ClientContext context;
        context.AddMetadata("authorization", authorization);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        drevon::v1::BulkWriteResponse response;
        grpc::Status status = object_service->BulkWrite(&context, requests[i], &response);
        ++calls;
        const auto items = static_cast<uint64_t>(requests[i].items_size());
        if (!status.ok()) {
          ++failed_calls;
          failed_items += items;
          continue;
        }
        uint64_t receipts = 0;
        for (const auto& outcome : response.outcomes())
          receipts += outcome.has_receipt() ? 1 : 0;
        stored += std::min(receipts, items);
        failed_items += items - std::min(receipts, items);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "objects=%llu stored=%llu failed_items=%llu calls=%llu failed_calls=%llu "
      "seconds=%.3f\n",
      static_cast<unsigned long long>(objects.size()),
      static_cast<unsigned long long>(stored.load()),
      static_cast<unsigned long long>(failed_items.load()),
      static_cast<unsigned long long>(calls.load()),
      static_cast<unsigned long long>(failed_calls.load()), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage("no command");
  const std::string_view command = argv[1];
  Args args(argc, argv);
  if (args.odd())
    return usage("options come in --name value pairs");
  try {
    if (command == "make-bodies")
      return make_bodies(args);
    if (command == "post")
      return post(args);
    if (command == "bulk-write")
      return bulk_write(args);
  } catch (const std::exception& e) {  // filesystem and thread errors of this small tool
    return failure(e.what());
  }
  return usage("unknown command");
}
