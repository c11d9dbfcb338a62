/*
 * Holds the parts of the loopback rule and of descriptor ownership that need system headers, and
 * turns an errno value into an Error.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "tarn/loopback.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

bool is_numeric_loopback(std::string_view host) {
  const std::string text(host);  // inet_pton wants a terminated string
  in_addr v4{};
  // inet_pton fills network byte order, so ntohl brings the first octet to the top.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() {
  // Ownership ends before the call, so a failed close is not repeated by the destructor.
  return ::close(std::exchange(fd_, -1)) == 0;
}

Error os_error(std::string_view what, int error_number) {
  std::string text = std::generic_category().message(error_number);
  if (!what.empty())
    text = std::string(what) + ": " + text;
  return Error(std::move(text));
}

}  // namespace tarn
