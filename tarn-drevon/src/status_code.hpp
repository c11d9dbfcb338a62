// gRPC status codes in the store code. A store status keeps its code as the int of tarn-error
// (StoreStatus::code); the conversions between that int and grpc::StatusCode happen here only.
#pragma once

#include <string>
#include <utility>

#include <grpcpp/support/status.h>
#include <grpcpp/support/status_code_enum.h>

#include "tarn/error.hpp"

namespace tarn {

// The gRPC code of a store status code; UNKNOWN for a number outside the standard's 0 to 16
// (a store status keeps such a code as received, but it has no name).
inline grpc::StatusCode grpc_code(int code) {
  if (code < grpc::StatusCode::OK || code > grpc::StatusCode::UNAUTHENTICATED)
    return grpc::StatusCode::UNKNOWN;
  return static_cast<grpc::StatusCode>(code);
}

// A store status element with `code` and `message`.
inline Error store_status(grpc::StatusCode code, std::string message) {
  return Error::store_status(static_cast<int>(code), std::move(message));
}

// The store status element of a gRPC status that ended a call.
inline Error store_status_of(const grpc::Status& status) {
  return store_status(status.error_code(), status.error_message());
}

}  // namespace tarn
