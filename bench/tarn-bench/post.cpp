// tarn-bench post: an export load client, over keep-alive HTTP/1.1 connections or OTLP/gRPC.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn/bench/http_client.hpp"
#include "tarn/testing.hpp"
#include "tool.hpp"

namespace tarn::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One OTLP/gRPC client connection: export calls one after another.
class GrpcConnection {
 public:
  // Takes the method by value and moves it into place. The id is the caller's thread number, so it
  // differs between the connections of one run.
  GrpcConnection(const std::string& address, std::string method, int id)
      : method_(std::move(method)) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    // A value that differs per connection keeps the channel arguments of two connections from
    // being equal, so gRPC has no ground to treat their channels as interchangeable.
    arguments.SetInt("tarn.bench.connection", id);
    // 64 << 20 is 67108864 bytes (64 MiB). A larger body fails locally with RESOURCE_EXHAUSTED,
    // code 8, so post returns 1008.
    arguments.SetMaxSendMessageSize(64 << 20);
    stub_ = std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
  }
  // 200 for OK, 1000 + the code otherwise.
  int post(const std::string& body) {
    // A ClientContext serves one call only, so each export makes its own.
    grpc::ClientContext context;
    // Bounds the blocking wait below: a server that never answers yields DEADLINE_EXCEEDED, code
    // 4, reported as 1004, instead of hanging the thread.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(150));
    // The body goes out as the message bytes with no parsing or encoding, so it must already be a
    // serialized export request.
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    // The promise turns the callback call into a blocking one. Context, request, response and
    // promise are all locals that gRPC uses by pointer or reference, so this frame must not be
    // left before the callback has run.
    std::promise<grpc::Status> done;
    stub_->UnaryCall(&context, method_, grpc::StubOptions(), &request, &response,
                     [&done](grpc::Status status) { done.set_value(std::move(status)); });
    const grpc::Status status = done.get_future().get();
    // The offset keeps gRPC codes clear of HTTP statuses and of 0: UNAVAILABLE, code 14, becomes
    // 1014.
    return status.ok() ? 200 : 1000 + static_cast<int>(status.error_code());
  }

 private:
  std::string method_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

// The OTLP/gRPC export method of an OTLP/HTTP path.
std::optional<std::string> grpc_method_of(std::string_view path) {
  // The match is exact, so a trailing slash or a query string gives nullopt.
  if (path == "/v1/metrics")
    return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
  if (path == "/v1/traces")
    return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  if (path == "/v1/logs")
    return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
  return std::nullopt;
}

}  // namespace

// Checks the options, loads every body, lets timed_threads spread the exports over the
// connections, then merges the figures into one line. Failed exports show only in that line and
// the log; the exit status stays 0.
int post(const Args& args) {
  auto address_text = args.text("--address");
  auto bodies_dir = args.text("--bodies");
  auto connections = args.number("--connections");
  auto max_requests = args.number("--max-requests");
  auto max_seconds = args.number("--max-seconds");
  const std::string target = args.text("--path").value_or("/v1/metrics");
  const std::string transport = args.text("--transport").value_or("http");
  const std::string content_type = args.text("--content-type").value_or("application/x-protobuf");
  const std::optional<std::string> content_encoding = args.text("--content-encoding");
  // These values are pasted into raw header lines, where a CR or LF would end the line and begin
  // another header.
  const auto header_value = [](const std::string& value) {
    return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
  };
  if (!header_value(content_type) || (content_encoding && !header_value(*content_encoding)))
    return usage("--content-type and --content-encoding are one header value each");
  std::string content = "Content-Type: " + content_type + "\r\n";
  if (content_encoding)
    content += "Content-Encoding: " + *content_encoding + "\r\n";
  const std::optional<std::string> rate_text = args.text("--rate");
  // strtod gives 0 for text with no leading number, which the range check below rejects.
  const double rate = rate_text ? std::strtod(rate_text->c_str(), nullptr) : 0;
  const bool repeat = args.text("--repeat").value_or("0") == "1";
  const std::optional<std::string> log_path = args.text("--log");
  // Written as a negation so that NaN, for which both comparisons are false, is rejected too.
  if (rate_text && !(rate > 0 && rate < 1e6))
    return usage("--rate is exports per second, above 0 and below 1000000");
  if (transport != "http" && transport != "grpc")
    return usage("--transport is http or grpc");
  const std::optional<std::string> grpc_method = grpc_method_of(target);
  if (transport == "grpc" && !grpc_method)
    return usage("--transport grpc needs --path /v1/metrics, /v1/traces or /v1/logs");
  // The null checks come first, so the dereferences after them are reached only when every option
  // is present.
  if (!address_text || !bodies_dir || !connections || !max_requests || !max_seconds ||
      *connections == 0 || *connections > 256 || *max_seconds == 0)
    return usage(
        "post needs --address, --bodies, --connections (1..256), --max-requests and "
        "--max-seconds");
  if (target.empty() || target[0] != '/' || target.find_first_of(" \r\n") != std::string::npos)
    return usage("--path must be an absolute path");
  auto address = loopback_address(*address_text);
  if (!address)
    return usage("--address must be a loopback 127.x.y.z:port");

  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(*bodies_dir))
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("body-"))
      paths.push_back(entry.path());
  // Directory order is unspecified; sorting makes runs repeatable. The order is by text, so
  // body-10 comes before body-2.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> bodies;
  for (const auto& path : paths) {
    // Bodies are held in memory before the run starts, so disk reads do not count in the
    // latencies.
    auto body = tarn::testing::read_file(path);
    if (!body)
      return failure("cannot read " + path.string());
    bodies.push_back(std::move(*body));
  }
  // Every body at most once, so that every accepted request adds distinct objects (with
  // --repeat 1 they are sent again in turn, rewriting the same objects).
  const std::size_t requests = repeat ? static_cast<std::size_t>(*max_requests)
                                      : std::min<std::size_t>(*max_requests, bodies.size());
  // Also guards the modulo by bodies.size() in the worker. With 3 bodies and --max-requests 10, 3
  // exports are planned, or 10 with --repeat 1.
  if (requests == 0 || bodies.empty())
    return failure("no bodies in " + *bodies_dir);
  // One line per export as it is answered: when it was sent (Unix seconds), its status, its
  // time in milliseconds.
  std::FILE* log = nullptr;
  if (log_path) {
    log = std::fopen(log_path->c_str(), "w");
    if (log == nullptr)
      return failure("cannot write " + *log_path);
  }
  std::mutex log_mutex;
  const auto paced_from = Clock::now();

  // Each thread's connection and figures, merged once all have ended.
  struct Client {
    std::optional<HttpConnection> http;
    std::optional<GrpcConnection> grpc;
    std::map<int, uint64_t> statuses;  // 0: transport failure
    std::vector<double> latencies_ms;
  };
  // Sized once before the threads start and never resized while they run. Each thread touches only
  // its own element, so the figures need no lock.
  std::vector<Client> clients(*connections);
  const double seconds =
      timed_threads(*connections, requests, *max_seconds, [&](uint64_t thread, std::size_t i) {
        Client& client = clients[thread];
        // A thread opens its connection at its first task and keeps it for the later ones; a
        // thread that gets no task opens none.
        if (!client.grpc && !client.http) {
          if (transport == "grpc")
            client.grpc.emplace(*address_text, *grpc_method, static_cast<int>(thread));
          else
            client.http.emplace(*address, *address_text);
        }
        // With --rate, export i leaves no earlier than i / rate seconds after the start.
        if (rate > 0)
          std::this_thread::sleep_until(paced_from + std::chrono::microseconds(static_cast<int64_t>(
                                                         static_cast<double>(i) * 1e6 / rate)));
        // Taken after the pacing sleep, so falling behind the --rate schedule does not show up in
        // the latency. An export whose time has already passed is sent at once.
        const auto sent = Clock::now();
        // The wall clock serves the log's timestamp only; the duration comes from the steady
        // clock, which clock adjustments cannot disturb.
        const auto sent_wall = std::chrono::system_clock::now();
        // With 3 bodies, task 7 sends bodies[1].
        const std::string& body = bodies[i % bodies.size()];
        int status =
            client.grpc ? client.grpc->post(body) : client.http->post(target, body, content).status;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        // Failed exports count in the latencies too.
        client.latencies_ms.push_back(ms);
        ++client.statuses[status];
        if (log != nullptr) {
          const double unix_seconds =
              std::chrono::duration<double>(sent_wall.time_since_epoch()).count();
          // Lines land in the order of answers, so the send times in the first column can step
          // backwards.
          const std::lock_guard lock(log_mutex);
          std::fprintf(log, "%.6f %d %.3f\n", unix_seconds, status, ms);
          std::fflush(log);
        }
      }).first;
  // timed_threads has joined its threads, so nothing writes to the log any more.
  if (log != nullptr)
    std::fclose(log);
  std::map<int, uint64_t> statuses;
  std::vector<double> latencies_ms;
  for (const Client& client : clients) {
    for (auto [status, n] : client.statuses)
      statuses[status] += n;
    latencies_ms.insert(latencies_ms.end(), client.latencies_ms.begin(), client.latencies_ms.end());
  }

  // Counts exports that ended, with any status; it stays below the planned number when
  // --max-seconds runs out first.
  uint64_t sent = 0;
  std::string status_list;
  // The map is ordered by status, giving for example 0:2,200:97,503:1.
  for (auto [status, n] : statuses) {
    sent += n;
    status_list +=
        (status_list.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Needs the sorted vector. With 200 samples, q = 0.99 picks index 198, the second largest; the
  // min keeps the index inside the vector.
  auto quantile = [&](double q) {
    if (latencies_ms.empty())
      return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  // Only 200 counts as ok, so another 2xx such as 202 lands in non_ok.
  const uint64_t ok = statuses.count(200) ? statuses[200] : 0;
  std::printf(
      "requests=%llu ok=%llu non_ok=%llu statuses=%s seconds=%.3f p50_ms=%.2f p99_ms=%.2f "
      "p999_ms=%.2f max_ms=%.2f\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(ok),
      static_cast<unsigned long long>(sent - ok), status_list.c_str(), seconds, quantile(0.50),
      quantile(0.99), quantile(0.999), latencies_ms.empty() ? 0.0 : latencies_ms.back());
  return 0;
}

}  // namespace tarn::bench
