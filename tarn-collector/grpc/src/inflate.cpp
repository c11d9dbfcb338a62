// Bounded inflation of a gzip-compressed gRPC message.
#include <zlib.h>

#include <algorithm>

#include "tarn/otlp_grpc.hpp"

namespace tarn::otlp_grpc {

Inflated inflate_gzip(std::string_view compressed, std::uint64_t limit) {
  Inflated result;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {  // gzip wrapper only
    result.outcome = Inflated::Outcome::invalid;
    return result;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  constexpr std::size_t kStep = 64 * 1024;
  int status = Z_OK;
  while (status == Z_OK) {
    // At most one byte past the limit is ever produced: enough to know the limit was passed.
    const std::uint64_t room = limit + 1 - result.bytes.size();
    if (room == 0) {
      result.outcome = Inflated::Outcome::too_large;
      break;
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, room));
    const std::size_t at = result.bytes.size();
    result.bytes.resize(at + step);
    stream.next_out = reinterpret_cast<Bytef*>(result.bytes.data() + at);
    stream.avail_out = static_cast<uInt>(step);
    status = inflate(&stream, Z_NO_FLUSH);
    result.bytes.resize(at + step - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0)
      break;  // the input ended before the stream did
    if (status == Z_BUF_ERROR)
      status = Z_OK;  // no progress possible only for want of output room: loop again
  }
  inflateEnd(&stream);
  if (result.outcome == Inflated::Outcome::too_large || result.bytes.size() > limit) {
    result.outcome = Inflated::Outcome::too_large;
    result.bytes.clear();
    return result;
  }
  // One whole stream and nothing after it.
  if (status != Z_STREAM_END || stream.avail_in != 0) {
    result.outcome = Inflated::Outcome::invalid;
    result.bytes.clear();
  }
  return result;
}

}  // namespace tarn::otlp_grpc
