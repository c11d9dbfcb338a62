// The bridge between grpc++ callback calls and asio coroutines, against a small in-process
// server whose calls answer at once, fail, or hang until the client cancels them.
#include <atomic>
#include <mutex>
#include <thread>

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "drevon/bridge.hpp"
#include "drevon/client.hpp"
#include "tarn/testing.hpp"

namespace drevon {
namespace {

using namespace std::chrono_literals;

// Starts a real gRPC server on loopback for each fixture test and checks what the client
// coroutines hand back: a response, a failed status, or nothing when a time limit wins. A test
// sets the mode of the two fake services, runs a coroutine on a strand, then compares its result
// with what the services counted or recorded. Their modes and cancel counts are atomics because
// grpc's threads use them while the test thread sets or reads them. The last two tests need no
// server and check how opening a channel fails.
enum class Behaviour { answer, fail, hang };

// Bigger than grpc's default 4 MiB message limit.
constexpr std::size_t kLargeAnswerBytes = 5u << 20;

// Ends a hanging call when the client cancels it, and counts that.
class HangingUnary : public grpc::ServerUnaryReactor {
 public:
  // The counter belongs to the service, which has to outlive this reactor. Nothing is finished
  // here, so the call stays open until it is cancelled.
  explicit HangingUnary(std::atomic<int>& cancelled) : cancelled_(cancelled) {}
  // The only place this call is finished. Counting comes first, so the count is already up when
  // the call ends.
  void OnCancel() override {
    ++cancelled_;
    Finish(grpc::Status::CANCELLED);
  }
  // The last callback grpc makes on a reactor, so the object, made with new for one call, can free
  // itself here.
  void OnDone() override { delete this; }

 private:
  std::atomic<int>& cancelled_;
};

class Credentials final : public v1::CredentialService::CallbackService {
 public:
  // Read once at the start of each call, so a change affects later calls and not one already
  // hanging.
  std::atomic<Behaviour> behaviour{Behaviour::answer};
  std::atomic<bool> large_answer{false};
  std::atomic<int> cancelled{0};

  grpc::ServerUnaryReactor* ExchangeClientCredentials(
      grpc::CallbackServerContext* context, const v1::ExchangeClientCredentialsRequest* request,
      v1::AccessToken* response) override {
    if (behaviour == Behaviour::hang)
      return new HangingUnary(cancelled);
    // The default reactor belongs to the context, so unlike HangingUnary it needs no delete.
    auto* reactor = context->DefaultReactor();
    if (behaviour == Behaviour::fail) {
      reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
    } else {
      // The large token is 5 MiB (5,242,880 bytes), over a 4 MiB receive limit, so the client
      // refuses it although the server finished with OK. The small one echoes the client id, which
      // shows that the request arrived.
      response->set_access_token(large_answer ? std::string(kLargeAnswerBytes, 't')
                                              : "token-for-" + request->client_id());
      response->set_expires_in_seconds(60);
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }
};

// Put: records the chunks it reads; fails after the first message or hangs when told to.
class PutReader : public grpc::ServerReadReactor<v1::PutRequest> {
 public:
  // The mode is fixed for the whole stream here, while the mutex, chunks and counter stay the
  // service's own and are shared by reference.
  PutReader(Behaviour behaviour, bool large_answer, v1::PutToken* response, std::mutex& mutex,
            std::vector<std::string>& chunks, std::atomic<int>& cancelled)
      : behaviour_(behaviour),
        large_answer_(large_answer),
        response_(response),
        mutex_(mutex),
        chunks_(chunks),
        cancelled_(cancelled) {
    // Only one read is outstanding at a time: each completed read starts the next, so message_ is
    // never filled by two reads at once.
    StartRead(&message_);
  }
  void OnReadDone(bool ok) override {
    // A false `ok` means no more messages: the client finished writing, or the call was cancelled.
    // In hang mode nothing is finished here, which leaves the ending to OnCancel.
    if (!ok) {
      if (behaviour_ != Behaviour::hang) {
        response_->set_value(large_answer_ ? std::string(kLargeAnswerBytes, 'v') : "second");
        finish(grpc::Status::OK);
      }
      return;
    }
    {
      // Runs on a grpc thread while the test thread may call received(). The chunk is copied out
      // before the next read reuses message_.
      std::lock_guard lock(mutex_);
      chunks_.push_back(message_.data());
    }
    // The first chunk is recorded and then the call fails, without waiting for the client to
    // finish writing.
    if (behaviour_ == Behaviour::fail) {
      finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad chunk"));
      return;
    }
    StartRead(&message_);
  }
  void OnCancel() override {
    ++cancelled_;
    finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  // Finish may be called only once per call, yet OnCancel can run while OnReadDone is also ending
  // the stream. The exchange lets the first caller through and drops the second one's status.
  void finish(grpc::Status status) {
    if (!finished_.exchange(true))
      Finish(status);
  }
  Behaviour behaviour_;
  bool large_answer_;
  v1::PutToken* response_;
  std::mutex& mutex_;
  std::vector<std::string>& chunks_;
  std::atomic<int>& cancelled_;
  std::atomic<bool> finished_{false};
  v1::PutRequest message_;
};

class Objects final : public v1::ObjectService::CallbackService {
 public:
  // Put copies the mode and the answer size into each new reader, so they must be set before the
  // call starts.
  std::atomic<Behaviour> behaviour{Behaviour::answer};
  std::atomic<bool> large_answer{false};
  std::atomic<int> cancelled{0};
  std::mutex mutex;
  std::vector<std::string> chunks;

  grpc::ServerReadReactor<v1::PutRequest>* Put(grpc::CallbackServerContext*,
                                               v1::PutToken* response) override {
    return new PutReader(behaviour, large_answer, response, mutex, chunks, cancelled);
  }
  // Returns a copy made under the lock, so the caller can compare it while the service is still in
  // use.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return chunks;
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, and BuildAndStart writes the chosen one to port_.
    // The channel can therefore be created only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Without this the server would refuse the 5 MiB chunk that one test sends, since grpc's
    // default receive limit is 4 MiB.
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.RegisterService(&credentials_);
    builder.RegisterService(&objects_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  // Waits for open calls to end, so no reactor still uses the services when they are destroyed.
  // Tests that have already shut the server down come through here a second time.
  void TearDown() override { server_->Shutdown(); }

  // Runs `body` as a coroutine on a strand of a two-thread io_context until everything it
  // started has finished. A hang shows as the test's timeout.
  template <class Body>
  void run(Body body, asio::cancellation_slot slot = {}) {
    // Two threads serve the io_context, so code that relied on a single thread instead of the
    // strand could show up as a failure. Both run() calls return only when no work is left,
    // including timers, and the timing checks depend on that.
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), std::move(body),
                   asio::bind_cancellation_slot(slot, [](std::exception_ptr failure) {
                     if (failure)
                       std::rethrow_exception(failure);
                   }));
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
  }

  // Takes the id by value because an awaitable starts only when awaited, so the frame needs its
  // own copy. channel_ is also read at that point, which lets a test replace it first.
  asio::awaitable<CallResult<v1::AccessToken>> exchange(std::string client_id = "c") {
    v1::ExchangeClientCredentialsRequest request;
    request.set_client_id(std::move(client_id));
    co_return co_await exchange_client_credentials(channel_, std::move(request));
  }

  int port_ = 0;
  Credentials credentials_;
  Objects objects_;
  // Declared after the services so that it is destroyed before them: the server holds plain
  // pointers to both.
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Bridge, UnaryCallCompletesOnTheAwaitingStrand) {
  std::optional<CallResult<v1::AccessToken>> result;
  bool on_strand = false;
  run([&]() -> asio::awaitable<void> {
    // target() gives a null pointer unless the type named below is exactly the strand type that
    // run() spawns on.
    auto executor = co_await asio::this_coro::executor;
    result.emplace(co_await exchange("me"));
    // Checked after the await, when grpc has completed the call on a thread of its own, so true
    // means the coroutine was brought back to its strand.
    on_strand =
        executor.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
  });
  ASSERT_TRUE(result && result->has_value()) << result->error().error_message();
  EXPECT_EQ((*result)->access_token(), "token-for-me");
  EXPECT_TRUE(on_strand);
}

TEST_F(Bridge, UnaryCallReturnsTheStatusOfAFailedCall) {
  credentials_.behaviour = Behaviour::fail;
  std::optional<CallResult<v1::AccessToken>> result;
  run([&]() -> asio::awaitable<void> { result.emplace(co_await exchange()); });
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(result->error().error_message(), "no");
}

TEST_F(Bridge, UnreachablePeerEndsWithUnavailable) {
  // Nothing is expected to listen on port 1. The call sets no limits, so it fails at once instead
  // of waiting for a connection.
  channel_ = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  std::optional<CallResult<v1::AccessToken>> result;
  run([&]() -> asio::awaitable<void> { result.emplace(co_await exchange()); });
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(Bridge, DeadlineCancelsAHangingCall) {
  credentials_.behaviour = Behaviour::hang;
  // The outer optional tells whether the coroutine finished, the inner one is empty when the timer
  // won, and the CallResult inside holds a response or a status.
  std::optional<std::optional<CallResult<v1::AccessToken>>> result;
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    result.emplace(co_await with_deadline(exchange(), 100ms));
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());  // the timer won
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  // The call ends on grpc's threads after the local limit answered; the store sees the cancel soon.
  EXPECT_TRUE(tarn::testing::eventually([&] { return credentials_.cancelled != 0; }, 10s));
  server_->Shutdown();  // waits for the server side of the call to end
  // Exact only after the shutdown above: with the server side ended, no later cancel can raise the
  // count.
  EXPECT_EQ(credentials_.cancelled, 1);
}

TEST_F(Bridge, DeadlineLetsAPromptCallThrough) {
  // The 60 s limit and the 30 s bound work together: a timer left running would hold run() for the
  // full 60 s and break the bound.
  std::optional<std::optional<CallResult<v1::AccessToken>>> result;
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    result.emplace(co_await with_deadline(exchange("fast"), 60s));
  });
  // run() returns only when the timer is gone too: it was cancelled, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(result && result->has_value() && (*result)->has_value());
  EXPECT_EQ((**result)->access_token(), "token-for-fast");
}

// A failed call counts as an answer: the inner optional must hold the status, not be empty as it
// is after a timeout.
TEST_F(Bridge, DeadlineKeepsTheStatusOfAFailedCall) {
  credentials_.behaviour = Behaviour::fail;
  std::optional<std::optional<CallResult<v1::AccessToken>>> result;
  run([&]() -> asio::awaitable<void> { result.emplace(co_await with_deadline(exchange(), 60s)); });
  ASSERT_TRUE(result && result->has_value() && !(*result)->has_value());
  EXPECT_EQ((**result).error().error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(Bridge, CancellingTheAwaitingCoroutineCancelsTheCall) {
  credentials_.behaviour = Behaviour::hang;
  struct Case {
    const char* name;
    bool with_deadline;
  };
  for (const Case& c : {Case{"plain call", false}, Case{"call under a deadline", true}}) {
    SCOPED_TRACE(c.name);
    // The service lives through both cases, so the count from the first would spoil the second.
    credentials_.cancelled = 0;
    std::optional<CallResult<v1::AccessToken>> result;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    // Has to outlive the coroutine bound to its slot, so it stays in scope until both run() calls
    // have returned.
    asio::cancellation_signal signal;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          if (c.with_deadline) {
            auto limited = co_await with_deadline(exchange(), 60s);
            // If the deadline reported this cancel as a timeout, result would stay empty and the
            // check after the run would fail. Cancelling from outside must give a CANCELLED
            // status.
            if (limited)
              result.emplace(std::move(*limited));
          } else {
            result.emplace(co_await exchange());
          }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // Built on the same strand as the coroutine, so the signal is emitted there and cannot race
    // with the call's completion.
    asio::steady_timer timer(strand, 100ms);
    timer.async_wait(
        [&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    // Well below the 60 s deadline, so passing means the signal ended the call and not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(tarn::testing::eventually([&] { return credentials_.cancelled != 0; }, 10s));
    EXPECT_EQ(credentials_.cancelled, 1);
  }
}

// Makes one message per chunk. The client lives in this coroutine's frame, and so until the
// awaited call is over. The fake service never looks at the authorization value.
asio::awaitable<CallResult<v1::PutToken>> put_chunks(std::shared_ptr<grpc::Channel> channel,
                                                     std::vector<std::string> chunks) {
  std::vector<v1::PutRequest> messages(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i)
    messages[i].set_data(chunks[i]);
  ObjectClient client(std::move(channel), "Bearer x");
  co_return co_await client.put(std::move(messages));
}

TEST_F(Bridge, StreamCallSendsEveryMessageInOrder) {
  struct Case {
    std::vector<std::string> chunks;
  };
  // No message at all, one message, and a 3 MiB message between small ones, where a lost or
  // reordered write would show. With no message the server's first read already reports the end,
  // and it still answers.
  const Case cases[] = {{{}}, {{"only"}}, {{"a", "b", std::string(3 << 20, 'c'), "d"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks.size());
    // The service adds to one list for the whole test, so it is emptied before each case.
    objects_.chunks.clear();
    std::optional<CallResult<v1::PutToken>> result;
    run([&]() -> asio::awaitable<void> {
      result.emplace(co_await put_chunks(channel_, c.chunks));
    });
    ASSERT_TRUE(result && result->has_value()) << result->error().error_message();
    EXPECT_EQ((*result)->value(), "second");
    EXPECT_EQ(objects_.received(), c.chunks);
  }
}

TEST_F(Bridge, StreamCallEndsWithTheStatusOfAFailedCall) {
  objects_.behaviour = Behaviour::fail;
  std::optional<CallResult<v1::PutToken>> result;
  // 50 chunks of 100,000 bytes make 5,000,000 bytes, while the server gives up after the first.
  // The client can still be writing when the call ends, and must report the server's status rather
  // than a failed write.
  std::vector<std::string> chunks(50, std::string(100000, 'x'));
  run([&]() -> asio::awaitable<void> { result.emplace(co_await put_chunks(channel_, chunks)); });
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(result->error().error_message(), "bad chunk");
}

TEST_F(Bridge, DeadlineCancelsAHangingStream) {
  objects_.behaviour = Behaviour::hang;
  std::optional<std::optional<CallResult<v1::PutToken>>> result;
  run([&]() -> asio::awaitable<void> {
    // Both chunks are read and the client finishes writing, but the server then stays silent, so
    // only the cancel at 100 ms can end the stream.
    result.emplace(co_await with_deadline(put_chunks(channel_, {"a", "b"}), 100ms));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(tarn::testing::eventually([&] { return objects_.cancelled != 0; }, 10s));
  server_->Shutdown();
  EXPECT_EQ(objects_.cancelled, 1);
}

TEST_F(Bridge, OpenedChannelKeepsTheCredentialLimitAndAllowsLargeObjectAnswers) {
  auto endpoint = parse_endpoint("http://127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(endpoint.has_value());
  auto channel = open_channel(*endpoint, ChannelOptions{});
  ASSERT_TRUE(channel.has_value()) << channel.error().text();
  // exchange() uses channel_, so the opened channel replaces the fixture's plain one, which lacks
  // the service config and the raised limits.
  channel_ = *channel;
  credentials_.large_answer = true;
  objects_.large_answer = true;

  std::optional<CallResult<v1::AccessToken>> token;
  std::optional<CallResult<v1::PutToken>> put;
  run([&]() -> asio::awaitable<void> {
    token.emplace(co_await exchange());
    // 5 MiB goes out and 5 MiB comes back on the very channel that refuses a token of that size,
    // so the smaller limit applies to CredentialService alone.
    put.emplace(co_await put_chunks(channel_, {std::string(kLargeAnswerBytes, 'p')}));
  });
  ASSERT_TRUE(token && !token->has_value());
  EXPECT_EQ(token->error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_TRUE(put && put->has_value()) << put->error().error_message();
  EXPECT_EQ((*put)->value().size(), kLargeAnswerBytes);

  // A small token still passes on the same channel: only the size was refused.
  credentials_.large_answer = false;
  // Clears the refused result, so the last check can pass only on a new answer.
  token.reset();
  run([&]() -> asio::awaitable<void> { token.emplace(co_await exchange("small")); });
  ASSERT_TRUE(token && token->has_value());
}

TEST(OpenChannel, ConnectsEagerlyAndFailsFast) {
  // A port that refuses: bind a socket, note its port, close it.
  asio::io_context io;
  // A port that refuses: bound, so that no other test can take it meanwhile, but not listening.
  asio::ip::tcp::socket closed(io);
  closed.open(asio::ip::tcp::v4());
  // Port 0 again lets the system choose. Without a listen call, connecting to this port is
  // refused.
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  const int closed_port = closed.local_endpoint().port();
  // A peer that accepts TCP (the kernel completes the handshake) but never speaks.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int silent_port = silent.local_endpoint().port();

  struct Case {
    const char* name;
    int port;
    std::chrono::milliseconds limit;
    const char* error;
  };
  // The refused case has a 30 s limit but must end within 5 s, so the refusal itself has to stop
  // the wait. The silent peer never completes the HTTP/2 start, so the state stays short of ready
  // until the 300 ms limit passes.
  const Case cases[] = {
      {"refused", closed_port, 30s, "cannot connect to the Drevon store"},
      {"silent", silent_port, 300ms, "connecting to the Drevon store took too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = parse_endpoint("http://127.0.0.1:" + std::to_string(c.port));
    ASSERT_TRUE(endpoint.has_value());
    ChannelOptions options;
    options.connect_limit = c.limit;
    const auto start = std::chrono::steady_clock::now();
    auto channel = open_channel(*endpoint, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(channel.has_value());
    // The two texts tell a failed attempt from a limit that ran out.
    EXPECT_EQ(channel.error().text(), c.error);
    EXPECT_LT(took, 5s);
  }
}

TEST(OpenChannel, TlsWithoutAnyTrustedRootIsRefusedBeforeConnecting) {
  auto endpoint = parse_endpoint("https://127.0.0.1:1");
  ASSERT_TRUE(endpoint.has_value());
  ChannelOptions options;
  // A cert_file that is set is the only place searched: the missing file adds no certificate, and
  // the system's default file is not tried instead.
  options.trust.cert_file = "/nonexistent/roots.pem";
  auto channel = open_channel(*endpoint, options);
  ASSERT_FALSE(channel.has_value());
  // Roots are loaded before the channel is created, so this text appears and not the one for a
  // failed connection. The loader's own error is kept as the cause.
  EXPECT_EQ(channel.error().text(), "cannot load trusted root certificates");
  ASSERT_NE(channel.error().cause(), nullptr);
  EXPECT_EQ(channel.error().cause()->text(), "no trusted root certificate found");
}

}  // namespace
}  // namespace drevon
