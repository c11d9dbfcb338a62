/*
 * Runs a connection's socket operations under one movable deadline. Each operation is bracketed by
 * begin, which refuses it once the deadline has passed, and end, which reports a cancellation made
 * by the timer as timed_out. The timer is moved at once only for an earlier deadline; a later one
 * is picked up when it fires.
 */
#include "wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connection.hpp"

namespace tarn::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = Wire::Clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The deadline and the pending operation. The timer's handler holds it and may run after the
// connection is gone.
struct Wire::Watch {
  Watch(const asio::any_io_executor& executor, asio::ip::tcp::socket& connection)
      : timer(executor), socket(&connection) {}

  // Arms the timer for the deadline; a wait armed earlier ends as cancelled.
  static void arm(const std::shared_ptr<Watch>& watch) {
    watch->armed = watch->deadline;
    watch->timer.expires_at(watch->armed);
    watch->timer.async_wait([watch](const error_code& ec) {
      if (ec || watch->socket == nullptr)
        return;  // re-armed, or the connection is gone
      if (watch->deadline > Clock::now()) {
        arm(watch);  // the deadline moved on
        return;
      }
      // Back to max, so that the next finite deadline compares as earlier and arms the timer
      // again.
      watch->armed = Clock::time_point::max();
      if (watch->pending) {
        watch->timed_out = true;
        cancel_socket(*watch->socket);
      }
    });
  }

  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  // null once the connection is gone
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // when the timer fires
  bool pending = false;                                // an operation is under way
  bool timed_out = false;
};

Wire::Wire(asio::ip::tcp::socket& socket, const asio::any_io_executor& executor)
    : socket_(socket), watch_(std::make_shared<Watch>(executor, socket)) {}

Wire::~Wire() {
  // Cancelling cannot recall a handler already queued as expired; the null pointer keeps that one
  // off the dead socket.
  watch_->socket = nullptr;
  watch_->timer.cancel();
}

void Wire::release_buffer() {
  if (buffer_.size() == 0)
    buffer_ = boost::beast::flat_buffer();
}

void Wire::expires_at(Clock::time_point deadline) {
  watch_->deadline = deadline;
  // With the timer armed for 10 s, a deadline of 30 s leaves it alone: it fires at 10 s and
  // re-arms for 30 s. A deadline of 5 s must re-arm now, or it would be noticed 5 s late.
  if (deadline < watch_->armed)
    Watch::arm(watch_);
}

void Wire::expires_after(Clock::duration timeout) {
  expires_at(later(Clock::now(), timeout));
}

void Wire::expires_never() {
  watch_->deadline = Clock::time_point::max();
}

Clock::time_point Wire::expiry() const {
  return watch_->deadline;
}

asio::awaitable<error_code> Wire::wait_readable() {
  if (!begin())
    co_return asio::error::timed_out;
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
  co_return end(ec);
}

asio::awaitable<error_code> Wire::read_more(size_t size) {
  if (!begin())
    co_return asio::error::timed_out;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), use_tuple);
  buffer_.commit(n);
  co_return end(ec);
}

asio::awaitable<error_code> Wire::write(std::string_view bytes) {
  if (!begin())
    co_return asio::error::timed_out;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), use_tuple);
  co_return end(ec);
}

bool Wire::begin() {
  watch_->timed_out = false;
  if (watch_->deadline <= Clock::now())
    return false;
  watch_->pending = true;
  return true;
}

error_code Wire::end(const error_code& ec) {
  watch_->pending = false;
  // An abort from elsewhere, such as a stop hook cancelling the socket, keeps its own code, and an
  // operation that finished before the timer's cancel reached it keeps its result.
  if (watch_->timed_out && ec == asio::error::operation_aborted)
    return asio::error::timed_out;
  return ec;
}

}  // namespace tarn::http
