// Cleartext HTTP/2 (prior knowledge) with an nghttp2 server session.
//
// Everything of one connection runs on the connection's strand: a reader that feeds received
// bytes to the session, a writer that sends what the session produces, a watchdog for the idle
// and write timeouts, and one task per admitted request stream. Streams run concurrently; each
// export stream holds its own in-flight permit. DATA of a stream is kept only while the stream
// holds a permit and only up to `max_request_bytes` (beyond that the stream is answered 413 and
// further DATA is dropped), so bodies never hold more than the in-flight limit allows. A body
// from which nothing arrives for `body_timeout`, or which is not complete `body_total_timeout`
// after its header block (either no longer than `drain_body_timeout` once the server drains), is
// ended with RST_STREAM (CANCEL) and its permit returned.
//
// An answer given before the request's end (429, 413 on Content-Length) is not followed by
// RST_STREAM: curl treats that reset as a failed transfer. The rest of such a request is read and
// dropped; a client that stops sending is let go by the idle timeout.
//
// Limits of the session: the header list (`max_header_bytes`, advertised in SETTINGS; a stream
// past it is reset, and the third such stream ends the connection with GOAWAY ENHANCE_YOUR_CALM,
// since decoding such blocks costs the server far more than sending them costs the client),
// CONTINUATION frames per header block, SETTINGS entries, queued SETTINGS and PING
// acknowledgements, and the rate of streams reset by the client. Only request progress keeps a
// connection from being idle; PING, SETTINGS and WINDOW_UPDATE do not.
//
// nghttp2 calls back from C: no exception may unwind through it, so every callback catches what
// it throws (only allocation can) and fails the connection instead. An idle connection holds no
// read buffer.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connection.hpp"

namespace tarn::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr int32_t kStreamWindow = 16 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 64 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kIdleWriteCapacity = 4096;
// Streams reset for a header list past the limit before the connection ends.
constexpr int kOversizedHeaderBlocks = 3;
// Session limits: SETTINGS entries per frame, queued SETTINGS/PING acknowledgements,
// CONTINUATION frames per header block, and streams the client may reset (burst, per second).
constexpr size_t kMaxSettingsEntries = 16;
constexpr size_t kMaxOutboundAcks = 64;
constexpr size_t kMaxContinuations = 8;
constexpr uint64_t kResetBurst = 100;
constexpr uint64_t kResetsPerSecond = 10;

// Runs a session callback's body; an exception (only allocation can throw) fails the connection
// instead of unwinding through nghttp2's C frames.
template <class Body>
int shielded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// A wake-up call between tasks of one strand: `notify` before or during a wait ends the wait.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }
  // Ends at `notify` or at `deadline`, whichever comes first.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    if (!pending_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(use_tuple);
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

struct Stream {
  explicit Stream(int32_t id, const asio::any_io_executor& executor)
      : id(id), body_event(executor) {}

  int32_t id;
  std::string method;
  std::string path;
  RequestHeaders headers;
  std::optional<uint64_t> content_length;
  size_t header_bytes = 0;
  bool started = false;           // the request header block is complete
  bool request_complete = false;  // the client ended its side of the stream
  bool keeps_body = false;        // admitted export: DATA is kept
  bool too_large = false;
  std::string body;
  Clock::time_point body_started;   // the end of the request header block
  Clock::time_point body_progress;  // the last body byte, or the start of the request
  Wakeup body_event;

  Admission admission;
  bool task_running = false;
  asio::cancellation_signal cancel;

  std::string response_body;
  size_t response_sent = 0;
};

class Connection;

// The body of one HTTP/2 request: DATA frames gathered by the session callbacks.
class Http2Body final : public BodySource {
 public:
  Http2Body(Connection& connection, Stream& stream) : connection_(connection), stream_(stream) {}

  asio::awaitable<BodyRead> read(uint64_t limit) override;

  // A stream that closes cancels its task directly.
  asio::awaitable<void> client_gone() override { co_await wait_forever(); }

 private:
  Connection& connection_;
  Stream& stream_;
};

class Connection {
 public:
  Connection(tcp::socket& socket, RouterPtr router, const ServeOptions& options,
             ConnectionControl& control, const asio::any_io_executor& executor)
      : socket_(socket),
        router_(std::move(router)),
        options_(options),
        control_(control),
        executor_(executor),
        writer_wakeup_(executor),
        tasks_done_(executor),
        last_progress_(Clock::now()) {}

  ~Connection() {
    if (session_ != nullptr)
      nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0)
      return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_max_send_header_block_length(option, 64 * 1024);
    // Header values reach the content checks byte for byte: a value with a leading or trailing
    // blank is answered 415 there instead of resetting the stream.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
    nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
    nghttp2_option_set_max_outbound_ack(option, kMaxOutboundAcks);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
    nghttp2_option_set_no_closed_streams(option, 1);
    const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) {
      session_ = nullptr;
      return false;
    }
    const std::array<nghttp2_settings_entry, 5> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.max_header_bytes},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
            0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
            0)
      return false;
    return true;
  }

  asio::awaitable<void> run(std::string received) {
    if (control_.stopping)
      drain();
    {
      const StopHook hook(control_, [this] { drain(); });
      try {
        co_await (reader(std::move(received)) || writer() || watchdog());
      } catch (...) {
        // The connection ends either way.
      }
    }
    // Cancel what still runs and wait for it: the tasks use this object.
    for (auto& [id, stream] : streams_) {
      if (stream->task_running)
        stream->cancel.emit(asio::cancellation_type::terminal);
    }
    while (running_tasks_ > 0)
      co_await tasks_done_.wait();
  }

  // The latest moment a body may still be waited for: its last progress plus `body_timeout`,
  // its start plus `body_total_timeout`, and no later than the drain allows.
  Clock::time_point body_deadline(const Stream& stream) const {
    return std::min({later(stream.body_progress, options_.body_timeout),
                     later(stream.body_started, options_.body_total_timeout), drain_deadline_});
  }

  // Ends a stream from this side; its task (if any) is cancelled when the session closes it.
  void reset(const Stream& stream, uint32_t error_code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
    writer_wakeup_.notify();
  }

 private:
  // The server drains: GOAWAY, and bodies still arriving get `drain_body_timeout` at most.
  void drain() {
    drain_deadline_ = later(Clock::now(), options_.drain_body_timeout);
    for (auto& [id, stream] : streams_)
      stream->body_event.notify();
    stop_gracefully();
  }

  void stop_gracefully() {
    if (goaway_sent_ || session_ == nullptr)
      return;
    goaway_sent_ = true;
    goaway_time_ = Clock::now();
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    writer_wakeup_.notify();
  }

  bool finished() const {
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }

  asio::awaitable<void> reader(std::string received) {
    if (!feed(reinterpret_cast<const uint8_t*>(received.data()), received.size()))
      co_return;
    received = {};
    // Held while streams are open; an idle connection waits for bytes without a buffer.
    std::unique_ptr<uint8_t[]> buffer;
    for (;;) {
      if (nghttp2_session_want_read(session_) == 0)
        co_await wait_forever();  // the writer ends the connection once all is sent
      if (!buffer) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec)
          co_return;
        buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
      }
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(buffer.get(), kReadChunk), use_tuple);
      if (ec)
        co_return;
      if (!feed(buffer.get(), n))
        co_return;
      if (streams_.empty())
        buffer.reset();
    }
  }

  bool feed(const uint8_t* data, size_t size) {
    const ssize_t consumed = nghttp2_session_mem_recv(session_, data, size);
    writer_wakeup_.notify();
    return consumed >= 0;
  }

  asio::awaitable<void> writer() {
    std::string batch;
    for (;;) {
      batch.clear();
      while (batch.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0)
          co_return;
        if (n == 0)
          break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!batch.empty()) {
        write_started_ = Clock::now();
        writing_ = true;
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(batch), use_tuple);
        writing_ = false;
        if (ec)
          co_return;
        continue;
      }
      if (finished())
        co_return;
      if (streams_.empty() && batch.capacity() > kIdleWriteCapacity)
        std::string().swap(batch);
      co_await writer_wakeup_.wait();
    }
  }

  // Ends the connection when a write stalls; sends GOAWAY when the connection has been idle.
  asio::awaitable<void> watchdog() {
    const auto period = std::max<Clock::duration>(
        std::min(options_.idle_timeout, options_.write_timeout) / 4, std::chrono::milliseconds(5));
    asio::steady_timer timer(executor_);
    for (;;) {
      timer.expires_after(period);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      if (writing_ && now - write_started_ > options_.write_timeout)
        co_return;
      if (running_tasks_ == 0 && now - last_progress_ > options_.idle_timeout) {
        // A client that holds on after GOAWAY (an unfinished header block, say) is let go.
        if (goaway_sent_ && now - goaway_time_ > options_.idle_timeout)
          co_return;
        stop_gracefully();
      }
    }
  }

  Stream* find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The request header block of `stream` is complete.
  void start_request(Stream& stream) {
    stream.started = true;
    Admission admission = router_->admit(stream.method, stream.path);
    if (admission.answer) {
      respond(stream, std::move(*admission.answer));
      return;
    }
    stream.keeps_body = admission.handler != nullptr;
    if (stream.keeps_body && stream.content_length &&
        *stream.content_length <= router_->max_request_bytes())
      stream.body.reserve(*stream.content_length);
    stream.body_started = stream.body_progress = Clock::now();
    stream.admission = std::move(admission);
    std::shared_ptr<Stream> held = streams_.at(stream.id);
    stream.task_running = true;
    ++running_tasks_;
    try {
      asio::co_spawn(executor_, run_stream(held),
                     asio::bind_cancellation_slot(stream.cancel.slot(),
                                                  [this, held](const std::exception_ptr&) {
                                                    held->task_running = false;
                                                    if (--running_tasks_ == 0)
                                                      tasks_done_.notify();
                                                  }));
    } catch (...) {
      stream.task_running = false;  // no task was started
      --running_tasks_;
      throw;
    }
  }

  asio::awaitable<void> run_stream(std::shared_ptr<Stream> stream) {
    bool failed = false;
    try {
      Http2Body body(*this, *stream);
      RequestOutcome outcome = co_await router_->run(std::move(stream->admission), stream->headers,
                                                     stream->content_length, body);
      stream->keeps_body = false;  // the permit is gone with `run`; later DATA is dropped
      stream->body = {};
      if (auto* answer = std::get_if<HttpAnswer>(&outcome);
          answer && find(stream->id) == stream.get())
        respond(*stream, std::move(*answer));
    } catch (...) {
      failed = true;  // cancelled, or out of memory
    }
    if (failed && find(stream->id) == stream.get())
      reset(*stream, NGHTTP2_INTERNAL_ERROR);
  }

  void respond(Stream& stream, HttpAnswer answer) {
    const bool head_request = stream.method == "HEAD";
    const std::string status = std::to_string(answer.status);
    const std::string length = std::to_string(answer.body.size());
    std::vector<nghttp2_nv> fields;
    const auto add = [&fields](std::string_view name, std::string_view value) {
      fields.push_back(
          nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                     const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    if (!answer.content_type.empty())
      add("content-type", answer.content_type);
    add("content-length", length);
    for (const auto& [name, value] : answer.headers)
      add(name, value);

    stream.response_body = head_request ? std::string() : std::move(answer.body);
    stream.response_sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &read_response_body;
    nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                            stream.response_body.empty() ? nullptr : &provider);
    writer_wakeup_.notify();
  }

  static ssize_t read_response_body(nghttp2_session*, int32_t, uint8_t* out, size_t length,
                                    uint32_t* flags, nghttp2_data_source* source, void*) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, stream.response_body.size() - stream.response_sent);
    std::memcpy(out, stream.response_body.data() + stream.response_sent, n);
    stream.response_sent += n;
    if (stream.response_sent == stream.response_body.size())
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // --- session callbacks --------------------------------------------------------------------

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return shielded([&] {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
      Connection& c = self(user_data);
      c.last_progress_ = Clock::now();
      c.streams_.emplace(frame->hd.stream_id,
                         std::make_shared<Stream>(frame->hd.stream_id, c.executor_));
      return 0;
    });
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void* user_data) {
    return shielded([&] {
      Connection& c = self(user_data);
      Stream* stream = c.find(frame->hd.stream_id);
      if (stream == nullptr)
        return 0;
      stream->header_bytes += name_length + value_length + 32;
      if (stream->header_bytes > c.options_.max_header_bytes) {
        // nghttp2 still decodes the rest of the block, without calling back for it.
        if (++c.oversized_header_blocks_ >= kOversizedHeaderBlocks)
          nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);  // resets the stream
      }
      if (stream->started)
        return 0;  // trailers are not looked at
      const std::string_view n(reinterpret_cast<const char*>(name), name_length);
      const std::string_view v(reinterpret_cast<const char*>(value), value_length);
      if (n == ":method") {
        stream->method = v;
      } else if (n == ":path") {
        stream->path = v;
      } else if (!n.empty() && n.front() != ':') {
        if (n == "content-length") {
          uint64_t length = 0;
          const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), length);
          if (error == std::errc() && end == v.data() + v.size())
            stream->content_length = length;
        }
        stream->headers.add(std::string(n), std::string(v));
      }
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return shielded([&] {
      Connection& c = self(user_data);
      Stream* stream = c.find(frame->hd.stream_id);
      if (stream == nullptr)
        return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        c.start_request(*stream);
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        // `start_request` may have answered and closed the stream already.
        if (Stream* open = c.find(frame->hd.stream_id)) {
          c.last_progress_ = Clock::now();
          open->request_complete = true;
          open->body_event.notify();
        }
      }
      return 0;
    });
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t length, void* user_data) {
    return shielded([&] {
      Connection& c = self(user_data);
      Stream* stream = c.find(stream_id);
      if (stream == nullptr || !stream->keeps_body || stream->too_large)
        return 0;
      c.last_progress_ = stream->body_progress = Clock::now();
      if (stream->body.size() + length > c.router_->max_request_bytes()) {
        stream->too_large = true;
        stream->body = std::string();
        stream->body_event.notify();
        return 0;
      }
      stream->body.append(reinterpret_cast<const char*>(data), length);
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    return shielded([&] {
      Connection& c = self(user_data);
      const auto it = c.streams_.find(stream_id);
      if (it == c.streams_.end())
        return 0;
      c.last_progress_ = Clock::now();
      const std::shared_ptr<Stream> stream = std::move(it->second);
      c.streams_.erase(it);
      if (stream->task_running)
        stream->cancel.emit(asio::cancellation_type::terminal);
      return 0;
    });
  }

  tcp::socket& socket_;
  RouterPtr router_;
  const ServeOptions& options_;
  ConnectionControl& control_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  Wakeup writer_wakeup_;
  Wakeup tasks_done_;
  size_t running_tasks_ = 0;
  int oversized_header_blocks_ = 0;
  bool goaway_sent_ = false;
  bool writing_ = false;
  Clock::time_point write_started_;
  Clock::time_point last_progress_;  // a new request, body bytes kept, a request or stream ended
  Clock::time_point goaway_time_;
  Clock::time_point drain_deadline_ = Clock::time_point::max();
};

asio::awaitable<BodyRead> Http2Body::read(uint64_t limit) {
  while (!stream_.request_complete && !stream_.too_large) {
    const Clock::time_point deadline = connection_.body_deadline(stream_);
    if (Clock::now() >= deadline) {
      connection_.reset(stream_, NGHTTP2_CANCEL);
      co_return BodyRead{{}, ClientGone{}};
    }
    co_await stream_.body_event.wait_until(deadline);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return BodyRead{{}, ClientGone{}};
  }
  if (stream_.too_large || stream_.body.size() > limit)
    co_return BodyRead{{}, text_answer(413, std::string(kBodyTooLargeText))};
  co_return BodyRead{std::move(stream_.body), std::nullopt};
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string received,
                                  const RouterPtr& router, const ServeOptions& options,
                                  ConnectionControl& control) {
  Connection connection(socket, router, options, control, co_await asio::this_coro::executor);
  if (!connection.start())
    co_return;
  co_await connection.run(std::move(received));
}

}  // namespace tarn::http
