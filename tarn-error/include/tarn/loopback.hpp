// The loopback rule shared by the listener, the store endpoint and the development store.
#pragma once

#include <string_view>

namespace tarn {

// Whether `host` is a numeric loopback address: IPv4 in 127.0.0.0/8 or exactly the IPv6 address
// ::1, without brackets. Host names (localhost included) and IPv4-mapped IPv6 addresses are not.
bool is_numeric_loopback(std::string_view host);

}  // namespace tarn
