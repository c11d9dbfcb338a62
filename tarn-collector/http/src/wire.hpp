// The socket of one connection with its receive buffer and the deadline of its socket operations.
// Not a public header.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace tarn::http {

// When the deadline passes while an operation is pending, a timer cancels the operation, which
// then ends with `timed_out`; an operation begun after the deadline ends so at once. The receive
// buffer exists only while it is needed (`release_buffer`). All of it runs on the connection's
// strand.
class Wire {
 public:
  using Clock = std::chrono::steady_clock;

  Wire(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& executor);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  // The bytes received and not yet consumed.
  std::string_view received() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  // Frees the receive buffer when it holds nothing.
  void release_buffer();

  // The deadline of the operations that follow, and of the one pending now.
  void expires_at(Clock::time_point deadline);
  void expires_after(Clock::duration timeout);
  void expires_never();
  Clock::time_point expiry() const;

  // Waits until the socket has bytes (or an end) to read, without holding a buffer.
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  // Reads at most `size` more bytes into the buffer.
  boost::asio::awaitable<boost::system::error_code> read_more(size_t size);
  // Writes all of `bytes`.
  boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes);

 private:
  struct Watch;

  bool begin();
  boost::system::error_code end(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Watch> watch_;  // shared with the timer's handler
};

}  // namespace tarn::http
