// The store connection and its token cache, against the development store.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "drevon/bridge.hpp"
#include "drevon/client.hpp"
#include "drevon/devstore.hpp"
#include "tarn/drevon.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using drevon::devstore::DevStore;
using drevon::devstore::Method;

constexpr const char* kSecret = "very-secret-value";

// Runs each coroutine on its own strand of a two-thread io_context until all have finished.
void run_all(asio::io_context& io, std::vector<std::function<asio::awaitable<void>()>> bodies) {
  // co_spawn receives the callable itself and keeps it until the coroutine ends. Coroutine lambdas
  // need that, since their captures live in the lambda object and not in the coroutine frame.
  for (auto& body : bodies) {
    asio::co_spawn(asio::make_strand(io), std::move(body), [](std::exception_ptr failure) {
      // Rethrowing lets the exception leave io.run() instead of vanishing in the completion
      // handler.
      if (failure)
        std::rethrow_exception(failure);
    });
  }
  // Two threads serve the context, so bodies on different strands can truly overlap. run() returns
  // when no work is left, so all bodies have finished after the join.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  // A context that ran out of work counts as stopped, and its next run() would return at once. The
  // fixture calls run_all several times on the same context.
  io.restart();
}

// A clock that tests move by hand.
struct ManualClock {
  // Shared, because the sink holds its own copy of the clock function and must still see later
  // changes; atomic, because the threads running the context read it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_seconds =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Captures copies of the pointer and the base, so the function does not depend on this object's
  // lifetime.
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [offset = offset_seconds, base = base] {
      return base + std::chrono::seconds(offset->load());
    };
  }
};

class Connection : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which config() learns from the store's address. The
  // credentials set here are the ones config() sends.
  void start_store(drevon::devstore::Options options = {}) {
    options.listen_address = "127.0.0.1:0";
    options.root = dir_ / "store";
    options.client_id = "collector";
    options.client_secret = kSecret;
    auto store = DevStore::start(std::move(options));
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = std::move(*store);
  }

  // Without an argument this needs a running store, because the endpoint is then taken from
  // store_.
  ClientConfig config(std::string endpoint = "") const {
    ClientConfig config;
    config.endpoint = endpoint.empty() ? "http://" + store_->address() : std::move(endpoint);
    config.tenant = "tenant-a";
    config.client_id = "collector";
    config.client_secret = kSecret;
    return config;
  }

  // A failed connect is recorded as a test failure and gives a null sink.
  std::shared_ptr<DrevonSink> connect_sink(DrevonTiming timing = {}) {
    auto sink = connect(io_.get_executor(), config(), std::move(timing));
    EXPECT_TRUE(sink.has_value()) << sink.error().text();
    return sink ? *sink : nullptr;
  }

  // Starts one coroutine per caller. Each writes only its own slot, so the slots need no lock, and
  // the references captured stay valid because run_all returns only after the last coroutine.
  std::vector<Result<std::string>> tokens(const std::shared_ptr<DrevonSink>& sink, int callers) {
    std::vector<std::optional<Result<std::string>>> results(callers);
    std::vector<std::function<asio::awaitable<void>()>> bodies;
    for (int i = 0; i < callers; ++i) {
      bodies.push_back(
          [&, i]() -> asio::awaitable<void> { results[i].emplace(co_await current_token(sink)); });
    }
    run_all(io_, std::move(bodies));
    std::vector<Result<std::string>> out;
    for (auto& r : results)
      out.push_back(std::move(*r));
    return out;
  }
  Result<std::string> token(const std::shared_ptr<DrevonSink>& sink) {
    return std::move(tokens(sink, 1)[0]);
  }
  void invalidate(const std::shared_ptr<DrevonSink>& sink) {
    run_all(io_, {[&]() -> asio::awaitable<void> { co_await invalidate_token(sink); }});
  }

  testing::TempDir dir_;
  std::unique_ptr<DevStore> store_;
  asio::io_context io_;
};

TEST_F(Connection, ConcurrentFirstCallersShareOneExchange) {
  start_store();
  // The delay keeps the first exchange open while the other five callers arrive, which makes them
  // queue for the token lock and find the token on their second look.
  store_->set_delay(Method::ExchangeClientCredentials, 200ms);
  auto sink = connect_sink();
  auto results = tokens(sink, 6);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().text();
  for (auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, *results[0]);
  }
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);

  const auto requests = store_->exchange_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].client_id(), "collector");
  EXPECT_EQ(requests[0].client_secret(), kSecret);
  const auto calls = store_->calls();
  // One call in total: connecting by itself made none that the store recorded.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, std::nullopt);  // the exchange carries no bearer token
}

// Two requests in a row show the cache at work; after the invalidation a different token and a
// second exchange show that neither the locked copy nor the published one survived.
TEST_F(Connection, InvalidateTokenForcesAFreshExchange) {
  start_store();
  auto sink = connect_sink();
  auto first = token(sink);
  auto cached = token(sink);
  ASSERT_TRUE(first.has_value() && cached.has_value());
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);

  invalidate(sink);
  auto fresh = token(sink);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 2u);
}

TEST_F(Connection, TokenIsUsedUntilThirtySecondsBeforeItsAnnouncedExpiry) {
  drevon::devstore::Options options;
  options.token_lifetime_seconds = 90;  // used for 60 s
  start_store(std::move(options));
  ManualClock clock;
  DrevonTiming timing;
  // Only token expiry reads this clock, so the test moves through a minute without waiting.
  timing.now = clock.function();
  auto sink = connect_sink(std::move(timing));
  auto first = token(sink);
  ASSERT_TRUE(first.has_value());

  *clock.offset_seconds = 59;
  // 59 s is still before the expiry at 90 - 30 = 60 s, so the cached token is returned and no
  // exchange is added.
  EXPECT_EQ(*token(sink), *first);
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 1u);

  *clock.offset_seconds = 60;  // the expiry itself is no longer valid
  auto second = token(sink);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 2u);
}

TEST_F(Connection, ExchangeThatRunsOutOfTimeLeavesTheCacheEmpty) {
  start_store();
  // Only one call hangs; the second exchange at the end of the test is answered normally.
  store_->hang(Method::ExchangeClientCredentials, 1);
  DrevonTiming timing;
  timing.exchange_limit = 200ms;
  auto sink = connect_sink(std::move(timing));

  const auto start = std::chrono::steady_clock::now();
  auto late = token(sink);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Drevon credential exchange deadline");
  // The local limit yields a plain error, so the category falls back to the word for chains
  // without a store status.
  EXPECT_EQ(late.error().find_store_status(), nullptr);
  EXPECT_EQ(failure_category_of(late.error()), "transport_or_encoding");
  EXPECT_GE(took, 200ms);
  // The upper bound is generous for slow machines but far below the default exchange limit of 15
  // s, so it proves that the shortened limit was used.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(store_->wait_for_hanging(Method::ExchangeClientCredentials, 0, 2s));  // cancelled

  auto next = token(sink);  // nothing was cached: a new exchange
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 2u);
}

// One caller is cancelled while it waits for the lock and another while it holds the lock inside
// an exchange. A third caller must then get a token, which shows that neither way out leaves the
// lock taken.
TEST_F(Connection, CancelledCallersGiveTheLockBack) {
  start_store();
  store_->hang(Method::ExchangeClientCredentials, 1);
  auto sink = connect_sink();  // the exchange limit stays at 15 s
  std::optional<Result<std::string>> holder, waiter, after;
  asio::cancellation_signal cancel_holder, cancel_waiter;
  auto holder_strand = asio::make_strand(io_);
  auto waiter_strand = asio::make_strand(io_);
  // Builds a coroutine function that stores its result in the given optional; an optional still
  // empty at the end means that the call never finished.
  auto call = [&](std::optional<Result<std::string>>& out) {
    return [&]() -> asio::awaitable<void> { out.emplace(co_await current_token(sink)); };
  };
  // Cancellation is emitted on the strand of the coroutine it cancels.
  auto emit_on = [](auto strand, asio::cancellation_signal& signal) {
    // Posting to the coroutine's strand keeps the emit from running at the same time as the
    // coroutine, since a cancellation signal is not meant for concurrent use.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  };
  auto pause = [](std::chrono::milliseconds duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  };

  // Only queued at this point: it begins when run_all starts the context, together with the
  // coroutine that directs the test.
  asio::co_spawn(holder_strand, call(holder),
                 asio::bind_cancellation_slot(cancel_holder.slot(), asio::detached));
  run_all(io_, {[&]() -> asio::awaitable<void> {
            co_await pause(100ms);  // the holder is in the exchange now
            asio::co_spawn(waiter_strand, call(waiter),
                           asio::bind_cancellation_slot(cancel_waiter.slot(), asio::detached));
            co_await pause(100ms);  // the waiter waits for the lock now
            // The waiter goes first, while the holder still has the lock, so its wait can end only
            // through the cancellation.
            emit_on(waiter_strand, cancel_waiter);
            co_await pause(100ms);
            emit_on(holder_strand, cancel_holder);
            co_await pause(100ms);
            // Both gave the lock back: a new caller gets through (bounded, so a kept lock
            // fails the test instead of hanging it).
            auto next = co_await drevon::with_deadline(current_token(sink), 5s);
            // Empty when the 5 s ran out; `after` then stays empty and the assertion on it reports
            // the kept lock.
            if (next)
              after.emplace(std::move(*next));
          }});

  ASSERT_TRUE(waiter.has_value());
  ASSERT_FALSE(waiter->has_value());
  // The two errors tell the places apart: the waiter fails at the lock with a plain error, the
  // holder inside the exchange with the store status CANCELLED.
  EXPECT_EQ(waiter->error().text(), "waiting for the Drevon token lock ended");
  EXPECT_EQ(waiter->error().find_store_status(), nullptr);
  ASSERT_TRUE(holder.has_value());
  ASSERT_FALSE(holder->has_value());
  ASSERT_NE(holder->error().find_store_status(), nullptr);
  EXPECT_EQ(holder->error().find_store_status()->code, grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(after.has_value()) << "the token lock was not given back";
  ASSERT_TRUE(after->has_value()) << after->error().text();
  // One exchange by the cancelled holder and one by the last caller; the waiter never got as far
  // as an exchange.
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 2u);
}

TEST_F(Connection, RefusedExchangeReturnsTheStoreStatusAndCachesNothing) {
  start_store();
  auto sink = connect_sink();
  struct Case {
    grpc::StatusCode code;
    std::string_view category;
  };
  const Case cases[] = {{grpc::StatusCode::UNAUTHENTICATED, "authentication"},
                        {grpc::StatusCode::PERMISSION_DENIED, "permission"},
                        {grpc::StatusCode::UNAVAILABLE, "backend_unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Refuses just the next exchange, so each round of the loop meets its own code.
    store_->fail_next(Method::ExchangeClientCredentials, 1, c.code, "refused");
    auto refused = token(sink);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().find_store_status(), nullptr);
    EXPECT_EQ(refused.error().find_store_status()->code, c.code);
    EXPECT_EQ(failure_category_of(refused.error()), c.category);
  }
  EXPECT_TRUE(token(sink).has_value());
  // Three refusals and one success. A retry inside current_token would raise this count, and a
  // cached refusal would lower it.
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 4u);
}

TEST_F(Connection, TheSecretNeverAppearsInAnError) {
  start_store();
  auto wrong = config();
  wrong.client_secret = "wrong-secret-value";
  auto sink = connect(io_.get_executor(), wrong);
  // Connecting succeeds with the wrong secret, because the credentials are first sent in the
  // exchange.
  ASSERT_TRUE(sink.has_value());
  auto refused = token(*sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(failure_category_of(refused.error()), "authentication");
  // Walks the whole chain of causes, since the secret could turn up in any element and not just in
  // the outermost text.
  for (const Error* e = &refused.error(); e != nullptr; e = e->cause())
    EXPECT_EQ(e->text().find("wrong-secret-value"), std::string::npos);
}

TEST_F(Connection, ConnectAppliesTheHttpsRuleAndFailsFastWhenUnreachable) {
  start_store();
  // Read before the reset, which destroys the store object that knows the port.
  const int port = store_->port();
  store_.reset();  // nothing listens there any more
  struct Case {
    std::string endpoint;
    const char* error;
  };
  // Plain HTTP is refused for the name localhost, and so is an address without a scheme. The
  // literal loopback address passes the rule and fails only when connecting.
  const Case cases[] = {
      {"http://localhost:" + std::to_string(port), drevon::kHttpsRequired.data()},
      {"127.0.0.1:" + std::to_string(port), drevon::kHttpsRequired.data()},
      {"http://127.0.0.1:" + std::to_string(port), "cannot connect to the Drevon store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ClientConfig settings;
    settings.endpoint = c.endpoint;
    const auto start = std::chrono::steady_clock::now();
    auto sink = connect(io_.get_executor(), settings);
    // Far below the default connect limit of 30 s: a refused connection must end the call early
    // instead of using up the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().text(), c.error);
  }
}

class TlsConnection : public Connection {
 protected:
  void SetUp() override {
    drevon::silence_library_logging();  // grpc logs failed handshakes otherwise
    auto pki = testing::make_test_pki(dir_.path());
    ASSERT_TRUE(pki.has_value()) << pki.error().text();
    pki_ = std::move(*pki);
  }
  // Chooses which certificate the store presents. The tests name the same CA file as root in both
  // cases, so the certificate alone decides whether the handshake succeeds.
  void start_tls_store(bool trusted) {
    drevon::devstore::Options options;
    options.tls =
        drevon::devstore::TlsOptions{trusted ? pki_.server_cert_pem : pki_.untrusted_cert_pem,
                                     trusted ? pki_.server_key_pem : pki_.untrusted_key_pem};
    start_store(std::move(options));
  }
  testing::TestPki pki_;
  // Keeps a directory from the surrounding environment from adding roots, so that the file each
  // test names decides.
  testing::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(TlsConnection, VerifiesTheStoreAgainstSslCertFile) {
  testing::ScopedEnv roots("SSL_CERT_FILE", pki_.ca_cert.string());
  start_tls_store(/*trusted=*/true);
  auto sink =
      connect(io_.get_executor(), config("https://127.0.0.1:" + std::to_string(store_->port())));
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  // Goes one step past the handshake: the exchange shows that the verified channel also carries
  // calls.
  auto got = token(*sink);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->empty());
}

TEST_F(TlsConnection, RefusesAStoreWithAnUntrustedCertificate) {
  testing::ScopedEnv roots("SSL_CERT_FILE", pki_.ca_cert.string());
  start_tls_store(/*trusted=*/false);
  const auto start = std::chrono::steady_clock::now();
  auto sink =
      connect(io_.get_executor(), config("https://127.0.0.1:" + std::to_string(store_->port())));
  // A failed verification has to end the connect early, not be repeated until the 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().text(), "cannot connect to the Drevon store");
  // connect failed before there was a sink, so no credentials went to the store that could not be
  // verified.
  EXPECT_EQ(store_->call_count(Method::ExchangeClientCredentials), 0u);
}

// The roots are valid here, so the failure comes from the missing TLS on the store's side and
// shows that an https endpoint does not fall back to plaintext.
TEST_F(TlsConnection, PlaintextStoreIsNotReachedOverHttps) {
  testing::ScopedEnv roots("SSL_CERT_FILE", pki_.ca_cert.string());
  start_store();
  auto sink =
      connect(io_.get_executor(), config("https://127.0.0.1:" + std::to_string(store_->port())));
  ASSERT_FALSE(sink.has_value());
}

}  // namespace
}  // namespace tarn
