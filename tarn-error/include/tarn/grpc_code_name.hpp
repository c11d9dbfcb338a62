#pragma once
// The names of the gRPC status codes 0 to 16 ("OK" ... "UNAUTHENTICATED"), as gRPC spells them,
// without depending on grpc++.
#include <array>
#include <string_view>

namespace tarn {

inline constexpr std::array<std::string_view, 17> kGrpcCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// The name of `code`, or empty text for a number outside 0 to 16.
constexpr std::string_view grpc_code_name(int code) {
  return code >= 0 && code < static_cast<int>(kGrpcCodeNames.size())
             ? kGrpcCodeNames[static_cast<std::size_t>(code)]
             : std::string_view();
}

}  // namespace tarn
