// Captures the diagnostic log's lines while it lives (instead of standard error).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/log.hpp"

namespace tarn::testing {

class CapturedLog {
 public:
  CapturedLog() {
    previous_ = log::set_line_writer([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::set_line_writer(std::move(previous_)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, each with its newline.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::LineWriter previous_;
};

}  // namespace tarn::testing
