// The collector's side of the Drevon store: connection settings and failure categories.
#pragma once

#include <string>
#include <string_view>

#include "tarn/error.hpp"

namespace tarn {

// The `[drevon]` settings: where the store is and how the collector authenticates to it.
struct ClientConfig {
  std::string endpoint;
  std::string tenant;
  std::string bucket = "metrics";
  std::string client_id;
  std::string client_secret;  // a credential: never logged
};

// The failure category word of an error: the word of the first store status in its chain,
// outermost first, or "transport_or_encoding" when the chain holds none.
std::string_view failure_category_of(const Error& error);

// The word for one gRPC status code.
std::string_view failure_category_of_code(int code);

}  // namespace tarn
