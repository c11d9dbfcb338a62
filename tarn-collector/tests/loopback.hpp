// Loopback sockets for tests that start the collector as a process: a socket bound to port 0
// (listening or not) that records whether anyone connected, a probe for whether a port accepts
// connections, and the port the collector announced in its listening event. A collector under
// test listens on port 0; its port is read from that event, never guessed beforehand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::testing {

// A TCP socket bound to 127.0.0.1, port 0 (a free port the kernel picks), listening or not.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening)
      ::listen(fd_, 16);
  }
  ~LoopbackSocket() { close(); }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  // True when a connection is waiting to be accepted.
  bool has_pending_connection() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1)
      return false;
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0)
      return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when something accepts connections on the port.
inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The port in the `listen_address` (or another address `field`, such as
// "grpc_listen_address") of the collector's "Tarn Collector listening" event `line`
// ("127.0.0.1:PORT" or "[::1]:PORT"); 0 when the line is not that event or names no port.
inline int announced_port(std::string_view line, std::string_view field = "listen_address") {
  if (line.find(R"("message":"Tarn Collector listening")") == std::string_view::npos)
    return 0;
  const std::string quoted = "\"" + std::string(field) + "\":\"";
  const size_t start = line.find(quoted);
  if (start == std::string_view::npos)
    return 0;
  const std::string_view rest = line.substr(start + quoted.size());
  const std::string_view address = rest.substr(0, rest.find('"'));
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return 0;
  uint16_t port = 0;
  const char* end = address.data() + address.size();
  const auto [parsed, error] = std::from_chars(address.data() + colon + 1, end, port);
  return error == std::errc() && parsed == end ? port : 0;
}

}  // namespace tarn::testing
