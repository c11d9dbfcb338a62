// Compressing test bodies as senders do (zlib's gzip wrapper, libzstd), and bombs: a few MB that
// decode to gigabytes of zeros, made by streaming so that the zeros are never held at once.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn::testing {

// `next` gives the input piece by piece (an empty view when done).
template <class Next>
std::string gzip_stream(Next next, int level = Z_DEFAULT_COMPRESSION,
                        int strategy = Z_DEFAULT_STRATEGY) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  char buffer[64 * 1024];
  bool done = false;
  while (!done) {
    const std::string_view piece = next();
    done = piece.empty();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(piece.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, done ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

inline std::string gzip(std::string_view bytes) {
  bool given = false;
  return gzip_stream([&]() -> std::string_view {
    if (given)
      return {};
    given = true;
    return bytes.empty() ? std::string_view() : bytes;
  });
}

// With a content checksum, as the zstd tool writes by default.
template <class Next>
std::string zstd_stream(Next next, int level = 3) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  bool done = false;
  while (!done) {
    const std::string_view piece = next();
    done = piece.empty();
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    size_t remaining = 0;
    do {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      remaining = ZSTD_compressStream2(context, &o, &in, done ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining))
        throw std::runtime_error(ZSTD_getErrorName(remaining));
      out.append(buffer.data(), o.pos);
    } while (done ? remaining != 0 : in.pos < in.size);
  }
  ZSTD_freeCCtx(context);
  return out;
}

inline std::string zstd(std::string_view bytes) {
  bool given = false;
  return zstd_stream([&]() -> std::string_view {
    if (given)
      return {};
    given = true;
    return bytes;
  });
}

// `total` zeros, given 1 MiB at a time.
class Zeros {
 public:
  explicit Zeros(std::uint64_t total) : left_(total), block_(1024 * 1024, '\0') {}
  std::string_view operator()() {
    const std::uint64_t n = std::min<std::uint64_t>(left_, block_.size());
    left_ -= n;
    return std::string_view(block_.data(), n);
  }

 private:
  std::uint64_t left_;
  std::string block_;
};

// `member` (64 MiB of zeros compressed) repeated until it holds `total` zeros (a multiple of
// 64 MiB): gzip members or zstd frames one after another are one body to their readers.
inline std::string repeated_member(const std::string& member, std::uint64_t total) {
  constexpr std::uint64_t kMember = 64 * 1024 * 1024;
  std::string body;
  body.reserve(member.size() * (total / kMember));
  for (std::uint64_t made = 0; made < total; made += kMember)
    body += member;
  return body;
}

// Bodies of `total` zeros: gzip at about 1 KiB per MiB, zstd at a few bytes per MiB.
inline std::string gzip_bomb(std::uint64_t total) {
  return repeated_member(gzip_stream(Zeros(64 * 1024 * 1024), Z_BEST_SPEED, Z_RLE), total);
}

inline std::string zstd_bomb(std::uint64_t total) {
  return repeated_member(zstd_stream(Zeros(64 * 1024 * 1024), 1), total);
}

}  // namespace tarn::testing
