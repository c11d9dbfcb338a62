// Ownership of a file descriptor, and the error value of a failed system call.
#pragma once

#include <string_view>
#include <utility>

#include "tarn/error.hpp"

namespace tarn {

// Closes the descriptor it owns when it goes out of scope. -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what it owns (ignoring close's result) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports close's result; owns nothing afterwards.
  bool close();

 private:
  int fd_ = -1;
};

// A plain error for a failed system call: "`what`: <strerror text>", or the strerror text alone
// when `what` is empty.
Error os_error(std::string_view what, int error_number);

}  // namespace tarn
