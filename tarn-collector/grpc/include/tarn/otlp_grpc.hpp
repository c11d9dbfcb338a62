// The collector's OTLP/gRPC listener: the three OTLP export services
//
//   opentelemetry.proto.collector.metrics.v1.MetricsService/Export
//   opentelemetry.proto.collector.trace.v1.TraceService/Export
//   opentelemetry.proto.collector.logs.v1.LogsService/Export
//
// over plaintext HTTP/2 on a loopback address, answered by the same export handlers as the
// OTLP/HTTP front end, under the same guards:
//
//   1. the message and the end of the client's stream, within `message_timeout` of the call's
//      start (`drain_message_timeout` once draining): DEADLINE_EXCEEDED beyond; no permit is
//      held meanwhile. No message, or a second one, is INVALID_ARGUMENT, and nothing is stored;
//   2. an in-flight permit of the HTTP router, taken without waiting (one max_inflight_requests for
//      both transports): none free is UNAVAILABLE with a RetryInfo of 1 or 2 seconds;
//   3. the message, at most max_request_bytes as received and, when gzip-compressed, once
//      inflated (inflating stops at the limit): RESOURCE_EXHAUSTED beyond, without RetryInfo;
//   4. the request deadline, from the permit on, or the client's own deadline when it is shorter:
//      DEADLINE_EXCEEDED;
//   5. the handler, whose answer is mapped: 200 is OK with an empty Export...ServiceResponse; 400
//      (and a message that is not valid gzip) INVALID_ARGUMENT; 413 RESOURCE_EXHAUSTED; 429
//      UNAVAILABLE with RetryInfo of 1-2 s; 503 UNAVAILABLE with RetryInfo of 3-5 s; 504
//      DEADLINE_EXCEEDED; anything else INTERNAL.
//
// gRPC's own decompression is off: it would inflate a whole message before checking any limit.
// A message sent gzip-compressed reaches the listener as sent and is inflated here with the
// bound. Other message encodings are refused by gRPC (UNIMPLEMENTED).
//
// Connections are held to fixed bounds (ListenerOptions): concurrent streams per connection, idle
// connections closed, keepalive pings on connections with calls (unanswered: closed), pings
// without data refused beyond gRPC's strike limit (GOAWAY), the header list size, and a resource
// quota for gRPC's memory and threads. No exception of the listener's reaches gRPC's core or
// ends a loop: it ends its call with INTERNAL. gRPC runs the calls on threads
// of its own; each handler runs on one of the given event loops, and a client that cancels its
// call cancels the handler there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarn/error.hpp"
#include "tarn/http.hpp"

namespace tarn::otlp_grpc {

// Inflates a gzip stream into at most `limit` bytes: the bytes, or too_large when the stream
// holds more (having inflated no more than the limit), or invalid when it is not whole gzip
// (corrupt, truncated, followed by other bytes).
struct Inflated {
  enum class Outcome { ok, too_large, invalid };
  Outcome outcome = Outcome::ok;
  std::string bytes;
};
using Inflate = std::function<Inflated(std::string_view compressed, std::uint64_t limit)>;

struct ListenerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Largest message accepted, as received and once inflated.
  std::uint64_t max_request_bytes = 4194304;
  std::chrono::steady_clock::duration request_deadline = http::kRequestDeadline;
  // The event loops the handlers run on, taken in turn (at least one; each run by one thread).
  std::vector<boost::asio::any_io_executor> loops;
  // The gzip inflater of message bodies (the receiver's bounded decoder).
  Inflate inflate;
  // A call's request message and the end of its stream must have arrived this long after the
  // call began, or the call ends DEADLINE_EXCEEDED; until then it holds no in-flight permit.
  std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(10);
  // Once the listener drains, a call still waiting for its message gets at most this much more.
  std::chrono::steady_clock::duration drain_message_timeout = std::chrono::seconds(2);
  // Streams one connection may have open at once.
  int max_concurrent_streams = 32;
  // A connection without a call for this long is sent GOAWAY.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The shortest interval between a client's pings without data; pings more often count as
  // strikes, and the third strike ends the connection.
  std::chrono::milliseconds min_ping_interval = std::chrono::seconds(60);
  // A connection with a call open is pinged after this long without activity, and closed when
  // the ping is not answered within the timeout: calls of a peer that vanished end.
  std::chrono::milliseconds keepalive_time = std::chrono::seconds(60);
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(20);
  // Largest request header list.
  int max_header_bytes = 64 * 1024;
  // gRPC's memory for this listener (buffers of connections and messages), and its threads.
  std::uint64_t memory_quota_bytes = 256u << 20;
  int max_threads = 16;
};

class Listener {
 public:
  // Binds `options.listen` and starts serving; fails when the address cannot be bound (in use,
  // not local). The export handlers and the router (for its permits) must outlive the listener.
  static Result<std::unique_ptr<Listener>> start(ListenerOptions options,
                                                 http::ExportHandlers handlers,
                                                 http::RouterPtr router);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address actually bound (the port chosen when the configured one was 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Stops taking calls (new ones fail UNAVAILABLE) and waits until every call in progress has
  // been answered; each is bounded by its request deadline, and a call still waiting for its
  // message by `drain_message_timeout`. Blocks: call it from a thread that
  // is not one of the loops, while the loops run. Idempotent.
  void shutdown();

  class Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::otlp_grpc
