// The check modes: what a start would check, run on its own before a start, for a person.
//
//   tarn-collector --check-config PATH   the file, its values, the store connection fields, the
//                                         endpoint rule and the trusted roots; no network
//   tarn-collector --check-store PATH    the same, then the store connection and one credential
//                                         exchange
//
// A check speaks plain lines, not the diagnostic log: what passed on standard output, and when
// something failed, one line on standard error naming the key or the step that failed and why.
// Neither ever holds the client secret or a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/drevon.hpp"

namespace tarn {

struct CheckReport {
  std::vector<std::string> passed;     // lines for standard output, in order
  std::optional<std::string> failure;  // the line for standard error; empty when all passed
};

// Every check that a start makes of the configuration before it opens a connection: the file and
// its values (load_config), the store connection fields, the endpoint rule, and for an "https"
// endpoint the loading of the trusted roots (SSL_CERT_FILE, SSL_CERT_DIR or the system bundle).
// Passes with "configuration OK".
CheckReport check_config(std::string_view path);

// check_config, then what the start and the first store write do with the store: the connection
// (TCP, TLS and HTTP/2, within `timing.connect_limit`) and one credential exchange (within
// `timing.exchange_limit`). A failed connection is described with the gRPC client's own reason;
// a refused exchange with the store's status code and message.
CheckReport check_store(std::string_view path, DrevonTiming timing = {});

}  // namespace tarn
