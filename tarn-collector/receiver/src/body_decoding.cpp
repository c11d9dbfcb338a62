// The content header checks and the decoding of compressed bodies (zlib, libzstd).
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

#include "tarn/otlp_body.hpp"

namespace tarn::receiver {

AcceptedContent accepted_content(const Config& config) {
  return AcceptedContent{config.accept_encodings.gzip, config.accept_encodings.zstd,
                         config.accept_json};
}

std::variant<BodyForm, http::HttpAnswer> check_content_headers(const http::RequestHeaders& headers,
                                                               AcceptedContent accepted) {
  BodyForm form;
  if (const std::optional<std::string_view> encoding = headers.first("content-encoding")) {
    if (*encoding == "gzip" && accepted.gzip) {
      form.encoding = BodyEncoding::gzip;
    } else if (*encoding == "zstd" && accepted.zstd) {
      form.encoding = BodyEncoding::zstd;
    } else if (*encoding != "identity") {
      return http::text_answer(415, std::string(kCompressedText));
    }
  }

  const std::optional<std::string_view> type = headers.first("content-type");
  if (!type)
    return http::text_answer(415, std::string(kContentTypeText));
  for (const char c : *type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
      return http::text_answer(415, std::string(kContentTypeText));
  }
  const std::string_view media_type = type->substr(0, type->find(';'));
  if (media_type == "application/json" && accepted.json) {
    form.format = BodyFormat::json;
  } else if (media_type != "application/x-protobuf") {
    return http::text_answer(415, std::string(kContentTypeText));
  }
  return form;
}

namespace {

// The decoded bytes, in a buffer that grows as needed up to one byte past the limit: a decoder
// that fills that byte has more output than the limit allows.
class Output {
 public:
  Output(std::uint64_t max_bytes, std::size_t input_bytes)
      : cap_(static_cast<std::size_t>(max_bytes) + 1) {
    bytes_.resize(std::min(cap_, std::max<std::size_t>(16 * 1024, input_bytes * 4)));
  }
  // Room for more output; false when the buffer is at its cap and full.
  bool make_room() {
    if (filled_ < bytes_.size())
      return true;
    if (bytes_.size() == cap_)
      return false;
    bytes_.resize(std::min(cap_, bytes_.size() * 2));
    return true;
  }
  char* free_begin() { return bytes_.data() + filled_; }
  std::size_t free_size() const { return bytes_.size() - filled_; }
  void produced(std::size_t count) { filled_ += count; }
  bool over_limit() const { return filled_ >= cap_; }
  std::string take() {
    bytes_.resize(filled_);
    return std::move(bytes_);
  }

 private:
  std::size_t cap_;
  std::size_t filled_ = 0;
  std::string bytes_;
};

DecodedBody outcome(DecodeOutcome what) {
  return DecodedBody{what, {}};
}

DecodedBody inflate_gzip(std::string_view body, std::uint64_t max_bytes) {
  z_stream stream{};
  // 16 + 15: the gzip wrapper alone, with the largest window.
  const int init = inflateInit2(&stream, 16 + MAX_WBITS);
  if (init == Z_MEM_ERROR)
    throw std::bad_alloc();
  if (init != Z_OK)
    return outcome(DecodeOutcome::invalid);
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> ending(&stream, &inflateEnd);

  Output output(max_bytes, body.size());
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());  // at most max_request_bytes
  while (true) {
    if (!output.make_room())
      return outcome(DecodeOutcome::too_large);
    stream.next_out = reinterpret_cast<Bytef*>(output.free_begin());
    stream.avail_out = static_cast<uInt>(output.free_size());
    const uInt room = stream.avail_out;
    const int status = inflate(&stream, Z_NO_FLUSH);
    output.produced(room - stream.avail_out);
    if (output.over_limit())
      return outcome(DecodeOutcome::too_large);
    switch (status) {
      case Z_STREAM_END:
        if (stream.avail_in == 0)
          return DecodedBody{DecodeOutcome::decoded, output.take()};
        // Another member follows (what `cat a.gz b.gz` makes); bytes that are not one fail in
        // its header check.
        if (inflateReset(&stream) != Z_OK)
          return outcome(DecodeOutcome::invalid);
        break;
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // No progress: with input left the output is full (room is made above); without, the
        // stream ended early.
        if (stream.avail_in == 0)
          return outcome(DecodeOutcome::invalid);
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return outcome(DecodeOutcome::invalid);
    }
  }
}

// The largest zstd window accepted: the power of two at or above the byte limit, and at least
// the 8 MiB every decoder is expected to support (RFC 8878), which compressors use up to level
// 19 when they do not know the content size.
int zstd_window_log(std::uint64_t max_bytes) {
  const int limit_log = std::bit_width(std::max<std::uint64_t>(max_bytes, 2) - 1);
  return std::max(limit_log, 23);
}

DecodedBody decompress_zstd(std::string_view body, std::uint64_t max_bytes) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  if (!context)
    throw std::bad_alloc();
  if (ZSTD_isError(
          ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, zstd_window_log(max_bytes)))) {
    return outcome(DecodeOutcome::invalid);
  }
  Output output(max_bytes, body.size());
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::size_t pending = 1;  // 0 once a frame has ended and everything of it is out
  while (true) {
    if (!output.make_room())
      return outcome(DecodeOutcome::too_large);
    ZSTD_outBuffer out{output.free_begin(), output.free_size(), 0};
    const std::size_t result = ZSTD_decompressStream(context.get(), &out, &in);
    output.produced(out.pos);
    if (ZSTD_isError(result)) {
      if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge)
        return outcome(DecodeOutcome::too_large);
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
        throw std::bad_alloc();
      return outcome(DecodeOutcome::invalid);
    }
    if (output.over_limit())
      return outcome(DecodeOutcome::too_large);
    pending = result;
    // All input read and the output not filled: the decoder has nothing more to give.
    if (in.pos == in.size && out.pos < out.size)
      break;
  }
  // A frame cut short (or no frame at all) leaves output pending.
  if (pending != 0)
    return outcome(DecodeOutcome::invalid);
  return DecodedBody{DecodeOutcome::decoded, output.take()};
}

}  // namespace

DecodedBody decode_body(BodyEncoding encoding, std::string_view body, std::uint64_t max_bytes) {
  switch (encoding) {
    case BodyEncoding::gzip:
      return inflate_gzip(body, max_bytes);
    case BodyEncoding::zstd:
      return decompress_zstd(body, max_bytes);
    case BodyEncoding::identity:
      break;
  }
  if (body.size() > max_bytes)
    return outcome(DecodeOutcome::too_large);
  return DecodedBody{DecodeOutcome::decoded, std::string(body)};
}

}  // namespace tarn::receiver
