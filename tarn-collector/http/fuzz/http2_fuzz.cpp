// libFuzzer target: the input is everything an HTTP/2 client sends after the client preface
// (frames, from its SETTINGS on), on one connection.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_connection.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  tarn::http::fuzz::drive_connection(bytes);
  return 0;
}
