// The collector's side of the Drevon store: failure categories of error values.
#pragma once

#include <string_view>

#include "tarn/error.hpp"

namespace tarn {

// The failure category word of an error: the word of the first store status in its chain,
// outermost first, or "transport_or_encoding" when the chain holds none.
std::string_view failure_category_of(const Error& error);

// The word for one gRPC status code.
std::string_view failure_category_of_code(int code);

}  // namespace tarn
