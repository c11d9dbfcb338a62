// How the body of an OTLP export may arrive, and turning it into the export message: the content
// header checks, the decoding of a compressed body within the request byte limit, and OTLP/JSON.
//
// What is accepted comes from the configuration. By default only uncompressed binary protobuf
// ("application/x-protobuf") passes, as it always has; `accept_encodings` adds gzip and zstd
// bodies, `accept_json` adds OTLP/JSON ("application/json"). Whatever the form, the export
// message decoded from it is the one the same export sent as plain protobuf gives, so the stored
// objects are the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <google/protobuf/message.h>

#include "tarn/config.hpp"
#include "tarn/http.hpp"
#include "tarn/signal.hpp"

namespace tarn::receiver {

// The answer texts of the body decoding (besides the front end's request-too-large text for a
// body that decodes to more than max_request_bytes).
inline constexpr std::string_view kInvalidCompressedText = "invalid compressed body";

// The content type of the success answer to an OTLP/JSON export, whose body is "{}".
inline constexpr std::string_view kJsonContentType = "application/json";

enum class BodyEncoding { identity, gzip, zstd };
enum class BodyFormat { protobuf, json };

struct BodyForm {
  BodyEncoding encoding = BodyEncoding::identity;
  BodyFormat format = BodyFormat::protobuf;
};

// What the collector accepts besides uncompressed protobuf.
struct AcceptedContent {
  bool gzip = false;
  bool zstd = false;
  bool json = false;
};
AcceptedContent accepted_content(const Config& config);

// The content header checks of an export, in this order; only the first value of each header
// counts, values are compared byte for byte:
//   1. `content-encoding`: absent or "identity" passes; "gzip" or "zstd" passes when accepted;
//      anything else is the 415 "compressed OTLP is not enabled; send uncompressed protobuf".
//   2. `content-type`: missing, or holding a byte other than tab and visible ASCII, is the 415
//      "use application/x-protobuf"; up to the first ";" it must be "application/x-protobuf",
//      or "application/json" when JSON is accepted; else the same 415.
std::variant<BodyForm, http::HttpAnswer> check_content_headers(const http::RequestHeaders& headers,
                                                               AcceptedContent accepted);
// The texts of those two 415 answers.
inline constexpr std::string_view kCompressedText =
    "compressed OTLP is not enabled; send uncompressed protobuf";
inline constexpr std::string_view kContentTypeText = "use application/x-protobuf";

enum class DecodeOutcome {
  decoded,
  too_large,  // the decoded bytes would pass max_bytes (or a zstd frame needs a larger window)
  invalid,    // corrupt or truncated stream, or bytes after its end
};

struct DecodedBody {
  DecodeOutcome outcome = DecodeOutcome::invalid;
  std::string bytes;  // the decoded body (only when decoded)
};

// Decodes a gzip (zlib's inflate; several members one after another are one body, as gzip
// tools make them) or zstd (one or more frames) body. Decoding stops as soon as the output would
// pass `max_bytes`, so a small body that would decode to gigabytes costs at most `max_bytes` of
// output and the decoder's window (zstd windows are limited to the power of two at or above
// `max_bytes`). An identity body is returned as it is.
DecodedBody decode_body(BodyEncoding encoding, std::string_view body, std::uint64_t max_bytes);

// Largest depth of nested JSON arrays and objects in an OTLP/JSON body.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Decodes an OTLP/JSON body into `message` (an Export*ServiceRequest; `signal` is its signal), in
// one pass straight into the message, by the OTLP/JSON rules: field names in lowerCamelCase or as
// in the protocol definitions, enum values as integers (or names), 64-bit integers as decimal
// text or as numbers (never through a double), bytes as base64, except the trace and span
// identifiers of spans, span links, log records and exemplars, which are hexadecimal text of 16
// or 8 bytes in either letter case ("": none); unknown fields are ignored. It gives the message
// protobuf's own JSON parser gives for the same text (with the identifiers as base64).
// False, with `message` in an unspecified state, for anything else: a body that is not JSON
// (or not UTF-8), nested deeper than kMaxJsonDepth, an identifier of the wrong length or with a
// byte that is not a hexadecimal digit, a value of the wrong type.
bool parse_otlp_json(Signal signal, std::string body, google::protobuf::Message& message);

}  // namespace tarn::receiver
