// Answers, request headers, the content header checks and the router's guard sequence.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "tarn/text.hpp"

namespace tarn::http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

HttpAnswer text_answer(unsigned status, std::string text) {
  return HttpAnswer{status, std::string(kTextContentType), std::move(text), {}};
}

HttpAnswer empty_answer(unsigned status) {
  return HttpAnswer{status, {}, {}, {}};
}

namespace {

// A value that differs from call to call, for spreading retry pauses (not unpredictable: it
// only keeps refused senders from coming back in step).
uint64_t spread() {
  // Seeded from the clock on the first call; each later call adds an odd constant atomically, so
  // concurrent callers get different values. Relaxed order is enough because no other data is
  // published through this counter.
  static std::atomic<uint64_t> state{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  uint64_t x = state.fetch_add(0x9e3779b97f4a7c15, std::memory_order_relaxed);
  // The shifts and multiplications carry high bits down into the low ones, since callers keep only
  // a small remainder of the result.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

}  // namespace

HttpAnswer with_retry_after(HttpAnswer answer) {
  const bool at_capacity = answer.status == 429;
  const uint64_t seconds = at_capacity ? 1 + spread() % 2 : 3 + spread() % 3;
  // Appended without looking for an existing `retry-after`, so passing the same answer through
  // twice would send two.
  answer.headers.emplace_back("retry-after", std::to_string(seconds));
  return answer;
}

void RequestHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// With duplicate names the earliest added wins. The view points into the stored string, so it must
// not be used after another `add`, which may move the fields.
std::optional<std::string_view> RequestHeaders::first(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (iequals(field_name, name))
      return std::string_view(value);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

Router::Router(ExportHandlers handlers, RouterOptions options)
    : handlers_(std::move(handlers)),
      options_(options),
      free_(std::make_shared<std::atomic<uint64_t>>(options.max_inflight_requests)) {}

// The pool starts at zero because `admit` answers plain routes before it reaches the permit step.
// `take_permit` on such a router therefore finds nothing.
Router::Router(std::string plain_path, PlainAnswer plain_answer)
    : free_(std::make_shared<std::atomic<uint64_t>>(0)),
      plain_path_(std::move(plain_path)),
      plain_answer_(std::move(plain_answer)) {}

namespace {

// The path of a request target without its query. An absolute-form target (as proxies send it,
// "http://host:port/path?query") is reduced to its path the same way.
std::string_view target_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (istarts_with(target, scheme)) {
      const size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  // Without a '?' `find` gives npos, and the whole target is kept. The result is a view into the
  // caller's string.
  return target.substr(0, target.find('?'));
}

// Counts how one export request ended, once: its answer's status, or, when the request ends
// without one (the client went away), as abandoned.
class ExportTally {
 public:
  // Without a signal (health, 404 and 405 routes) the tally stays silent however the request ends.
  explicit ExportTally(std::optional<Signal> signal) : signal_(signal) {}
  // A copy would count the same request a second time when destroyed.
  ExportTally(const ExportTally&) = delete;
  ExportTally& operator=(const ExportTally&) = delete;
  ~ExportTally() {
    if (signal_)
      telemetry::process().export_abandoned(*signal_);
  }
  void answered(unsigned status) {
    if (signal_)
      telemetry::process().export_answered(*signal_, status);
    // Disarms the destructor, which would otherwise count the answered request as abandoned too.
    signal_.reset();
  }

 private:
  std::optional<Signal> signal_;
};

}  // namespace

// Compares addresses, not contents, so the pointer must be one that this router's `admit` handed
// out; null gives nothing.
std::optional<Signal> Router::signal_of(const ExportHandler* handler) const {
  if (handler == &handlers_.metrics)
    return Signal::metrics;
  if (handler == &handlers_.traces)
    return Signal::traces;
  if (handler == &handlers_.logs)
    return Signal::logs;
  return std::nullopt;
}

HttpAnswer Router::plain_route_answer(std::string_view method) const {
  if (method != "GET") {
    HttpAnswer refused = empty_answer(405);
    refused.headers.emplace_back("allow", "GET");
    return refused;
  }
  try {
    return plain_answer_();
  } catch (...) {
    return empty_answer(500);
  }
}

Admission Router::admit(std::string_view method, std::string_view target) const {
  const std::string_view path = target_path(target);
  Admission admission;
  // A set `plain_answer_` is what marks a plain router. It returns here, before the permit step,
  // with its answer already complete.
  if (plain_answer_) {
    admission.answer = path == plain_path_ ? plain_route_answer(method) : empty_answer(404);
    return admission;
  }
  if (path == "/health") {
    if (method == "GET" || method == "HEAD") {
      // Health is answered before a permit is sought, so it still responds when every permit is
      // taken.
      admission.answer = text_answer(200, std::string(kHealthText));
      return admission;
    }
    admission.route_answer = empty_answer(405);
    admission.route_answer.headers.emplace_back("allow", "GET,HEAD");
  } else if (path == "/v1/metrics" || path == "/v1/traces" || path == "/v1/logs") {
    if (method == "POST") {
      // Points into this router, so the router must outlive the admission.
      admission.handler = path == "/v1/metrics"  ? &handlers_.metrics
                          : path == "/v1/traces" ? &handlers_.traces
                                                 : &handlers_.logs;
    } else {
      admission.route_answer = empty_answer(405);
      admission.route_answer.headers.emplace_back("allow", "POST");
    }
  } else {
    admission.route_answer = empty_answer(404);
  }

  // Unknown paths and wrong methods need a permit too: when none is free they get 429 instead of
  // their 404 or 405.
  admission.permit = try_permit();
  if (!admission.permit) {
    ExportTally(signal_of(admission.handler)).answered(429);
    admission.answer = with_retry_after(text_answer(429, std::string(kAtCapacityText)));
  }
  return admission;
}

Permit Router::try_permit() const {
  uint64_t available = free_->load(std::memory_order_acquire);
  // A failed exchange reloads `available`, so zero is checked again before each try and the count
  // can't wrap below it. If two callers both read 1, one stores 0 and the other reloads 0 and is
  // refused.
  while (available > 0 &&
         !free_->compare_exchange_weak(available, available - 1, std::memory_order_acq_rel)) {
  }
  if (available == 0) {
    telemetry::process().request_refused();
    return Permit();
  }
  return Permit(free_);
}

// `headers` and `body` are held by reference across every suspension, so the caller must keep them
// alive until this completes.
asio::awaitable<RequestOutcome> Router::run(Admission admission, const RequestHeaders& headers,
                                            std::optional<uint64_t> content_length,
                                            BodySource& body) const {
  // The permit lives in this frame: it goes back when the answer is ready, on the deadline, or
  // when the client is gone, whichever ends this coroutine.
  const Permit permit = std::move(admission.permit);
  ExportTally tally(signal_of(admission.handler));
  // Started before the body is read, so body and handler share one deadline.
  asio::steady_timer deadline(co_await asio::this_coro::executor, options_.request_deadline);
  // The operator flattens the alternatives: an answer, the client gone, or the deadline.
  std::variant<HttpAnswer, ClientGone, std::monostate> outcome =
      co_await (guarded(admission, headers, content_length, body) ||
                deadline.async_wait(asio::use_awaitable));
  // A request cancelled from outside (its HTTP/2 stream closed) has nobody to answer.
  const bool awaited =
      (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
  if (std::holds_alternative<std::monostate>(outcome)) {
    // When nobody awaits the answer the tally is left armed, and its destructor counts the request
    // as abandoned.
    if (awaited)
      tally.answered(504);
    co_return text_answer(504, std::string(kDeadlineText));
  }
  if (std::holds_alternative<ClientGone>(outcome))
    co_return ClientGone{};
  if (awaited)
    tally.answered(std::get<HttpAnswer>(outcome).status);
  co_return std::get<HttpAnswer>(std::move(outcome));
}

namespace {

// The handler's answer, or 500 with an empty body when it throws (when called or later). Inside
// `||` a branch that throws would wait for the other branch instead of ending the request.
asio::awaitable<HttpAnswer> answer_of(const ExportHandler& handler, const RequestHeaders& headers,
                                      std::string body) {
  try {
    // Awaited inside the try block so that exceptions thrown after a suspension are caught as well
    // as those from the call itself.
    co_return co_await handler(headers, std::move(body));
  } catch (...) {
    co_return empty_answer(500);
  }
}

}  // namespace

asio::awaitable<RequestOutcome> Router::guarded(Admission& admission, const RequestHeaders& headers,
                                                std::optional<uint64_t> content_length,
                                                BodySource& body) const {
  if (admission.handler == nullptr)
    co_return std::move(admission.route_answer);

  const uint64_t limit = options_.max_request_bytes;
  // Refuses a declared length before reading anything: with the default limit 4194304 passes and
  // 4194305 gets 413. A body without a declared length is held to the limit by `read`.
  if (content_length && *content_length > limit)
    co_return text_answer(413, std::string(kBodyTooLargeText));
  BodyRead read = co_await body.read(limit);
  // The failure may be an answer or `ClientGone`; either is passed on unchanged, and the handler
  // isn't called.
  if (read.failure)
    co_return std::move(*read.failure);

  std::variant<HttpAnswer, std::monostate> outcome;
  try {
    // Whichever side finishes first cancels the other. Where `client_gone` never completes, the
    // handler alone decides the outcome.
    outcome = co_await (answer_of(*admission.handler, headers, std::move(read.body)) ||
                        body.client_gone());
  } catch (...) {
    // Only the operator's own allocations can fail here; a cancelled request is dropped anyway.
    co_return empty_answer(500);
  }
  if (outcome.index() == 1)
    co_return ClientGone{};
  co_return std::get<0>(std::move(outcome));
}

[[gnu::noinline]] void shutdown_send(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

[[gnu::noinline]] void close_socket(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  // A failed shutdown, for example on a socket already disconnected, doesn't keep the close from
  // running.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

[[gnu::noinline]] void cancel_socket(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

[[gnu::noinline]] void close_acceptor(asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

[[gnu::noinline]] void set_no_delay(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> wait_forever() {
  // This expiry is never reached, so the wait ends only by cancellation, which arrives as an
  // exception at the await.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

RouterPtr make_router(ExportHandlers handlers, RouterOptions options) {
  // A const router can still hand out permits because the count sits behind a shared pointer,
  // which each permit also holds.
  return std::make_shared<const Router>(std::move(handlers), options);
}

RouterPtr make_plain_router(std::string path, PlainAnswer answer) {
  return std::make_shared<const Router>(std::move(path), std::move(answer));
}

uint64_t free_permits(const Router& router) {
  return router.free_permits();
}

struct InflightPermit::Held {
  Permit permit;
};

InflightPermit::InflightPermit(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// The special members are defined here, where `Held` is complete, because deleting through the
// `unique_ptr` needs its full type. A moved-from permit holds nothing and gives nothing back.
InflightPermit::InflightPermit(InflightPermit&&) noexcept = default;
InflightPermit& InflightPermit::operator=(InflightPermit&&) noexcept = default;
InflightPermit::~InflightPermit() = default;

std::optional<InflightPermit> take_permit(const Router& router) {
  Permit permit = router.try_permit();
  if (!permit)
    return std::nullopt;
  // If this allocation throws, the local `permit` still returns its place to the pool.
  return InflightPermit(std::make_unique<InflightPermit::Held>(std::move(permit)));
}

}  // namespace tarn::http
