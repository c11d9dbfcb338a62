// Fuzz target: a compressed export body (gzip or zstd, chosen by the first byte) decoded within
// a byte limit.
//
// Properties: nothing crashes, hangs or grows past the limit; the limit decides only whether the
// body fits: the same body decoded with a limit 16 times larger is refused as invalid exactly
// when it is refused as invalid here, and when it fits here it gives the same bytes there. With
// the lowest bit of the first byte set, the rest is compressed first (as a sender would) and must
// decode to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/compression.hpp"
#include "tarn/fuzzing.hpp"
#include "tarn/otlp_body.hpp"

using tarn::receiver::BodyEncoding;
using tarn::receiver::decode_body;
using tarn::receiver::DecodeOutcome;
using tarn::testing::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  constexpr std::uint64_t kLimit = 64 * 1024;
  const BodyEncoding encoding = (data[0] & 2) != 0 ? BodyEncoding::zstd : BodyEncoding::gzip;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) != 0) {
    const std::string body =
        encoding == BodyEncoding::gzip ? tarn::testing::gzip(rest) : tarn::testing::zstd(rest);
    const auto decoded = decode_body(encoding, body, kLimit);
    fuzz_require(decoded.outcome ==
                     (rest.size() <= kLimit ? DecodeOutcome::decoded : DecodeOutcome::too_large),
                 "a sender's body decodes unless it is over the limit");
    fuzz_require(decoded.outcome != DecodeOutcome::decoded || decoded.bytes == rest,
                 "a sender's body decodes to what was compressed");
    return 0;
  }

  const auto small = decode_body(encoding, rest, kLimit);
  fuzz_require(small.bytes.size() <= kLimit, "decoded bytes stay within the limit");
  const auto large = decode_body(encoding, rest, 16 * kLimit);
  fuzz_require(
      (small.outcome == DecodeOutcome::invalid) == (large.outcome == DecodeOutcome::invalid) ||
          small.outcome == DecodeOutcome::too_large,
      "the limit decides only whether the body fits");
  if (small.outcome == DecodeOutcome::decoded) {
    fuzz_require(large.outcome == DecodeOutcome::decoded && large.bytes == small.bytes,
                 "a body that fits decodes the same under a larger limit");
  }
  if (large.outcome == DecodeOutcome::decoded)
    fuzz_require(small.outcome != DecodeOutcome::invalid, "a valid body is valid at any limit");
  return 0;
}
