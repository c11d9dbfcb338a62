// libFuzzer target: the input is everything a client sends on one connection (HTTP/1.1, or
// HTTP/2 when it happens to open with the client preface).
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_connection.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::http::fuzz::drive_connection(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
