// One store call, timed from its start and counted in the process figures when it ends.
#pragma once

#include <chrono>

#include "tarn/telemetry.hpp"

namespace tarn {

class CountedCall {
 public:
  explicit CountedCall(telemetry::StoreMethod method)
      : method_(method), started_(std::chrono::steady_clock::now()) {}

  void ended(telemetry::StoreOutcome outcome) const {
    telemetry::process().store_call(method_, outcome, std::chrono::steady_clock::now() - started_);
  }
  // Ended with the gRPC status `code`.
  void ended_with_code(int code) const { ended(telemetry::store_outcome_of_code(code)); }

 private:
  telemetry::StoreMethod method_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace tarn
