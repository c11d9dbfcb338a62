// Drives one connection of the front end from a fuzzer's input, without a real listener: the
// server's side of a connected socket pair is served by the real connection code (protocol
// sniff, HTTP/1.1, HTTP/2, router and guards) with export handlers that store nothing, and the
// client's side sends the input, ends its sending, and reads until the server closes. All of it
// runs on one thread, so a run is deterministic.
//
// A run ends the process (so the fuzzer keeps the input) when the connection is still open
// after the client has ended (it would hang a real client), or when it leaves an in-flight
// permit taken.
#pragma once

#include <string_view>

namespace tarn::http::fuzz {

void drive_connection(std::string_view client_bytes);

}  // namespace tarn::http::fuzz
