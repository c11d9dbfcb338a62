/*
 * Reduces an error to one fixed category word: the chain is searched for a store status, whose
 * code then selects the word.
 */
#include "status_code.hpp"
#include "tarn/drevon.hpp"

namespace tarn {

std::string_view failure_category_of_code(int code) {
  switch (grpc_code(code)) {
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "invalid_request";
    // These three share a word; UNAUTHENTICATED, which is also retried, keeps its own.
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::UNAVAILABLE:
      return "backend_unavailable";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "permission";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "capacity_or_pressure";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "authentication";
    default:  // OK, CANCELLED, UNKNOWN, the other codes, and codes outside 0 to 16
      return "backend_failure";
  }
}

std::string_view failure_category_of(const Error& error) {
  if (const StoreStatus* status = error.find_store_status()) {
    return failure_category_of_code(status->code);
  }
  // Purely local failures end here, such as a credential exchange that ran out of time.
  return "transport_or_encoding";
}

}  // namespace tarn
