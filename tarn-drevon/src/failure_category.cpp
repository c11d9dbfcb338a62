#include "tarn/drevon.hpp"

namespace tarn {

std::string_view failure_category_of_code(int code) {
  switch (code) {
    case 3:  // INVALID_ARGUMENT
      return "invalid_request";
    case 4:   // DEADLINE_EXCEEDED
    case 10:  // ABORTED
    case 14:  // UNAVAILABLE
      return "backend_unavailable";
    case 7:  // PERMISSION_DENIED
      return "permission";
    case 8:  // RESOURCE_EXHAUSTED
      return "capacity_or_pressure";
    case 16:  // UNAUTHENTICATED
      return "authentication";
    default:  // OK, CANCELLED, UNKNOWN, the other codes, and codes above 16
      return "backend_failure";
  }
}

std::string_view failure_category_of(const Error& error) {
  if (const StoreStatus* status = error.find_store_status()) {
    return failure_category_of_code(status->code);
  }
  return "transport_or_encoding";
}

}  // namespace tarn
