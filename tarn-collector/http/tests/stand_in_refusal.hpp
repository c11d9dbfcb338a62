// The content check of the stand-in export handlers in the front end's tests, probe and fuzz
// driver: a handler that refuses some requests with a 415 of its own, the way the receiver's
// handlers do, so that the front end is seen carrying a handler's refusal.
#pragma once

#include <optional>
#include <string_view>

#include "tarn/http.hpp"

namespace tarn::http {

inline constexpr std::string_view kStandInCompressedText =
    "compressed OTLP is not enabled; send uncompressed protobuf";
inline constexpr std::string_view kStandInContentTypeText = "use application/x-protobuf";

// A 415 for any content-encoding but "identity", and for a content-type other than
// "application/x-protobuf" (parameters after ";" allowed); nothing when the request passes.
inline std::optional<HttpAnswer> stand_in_refusal(const RequestHeaders& headers) {
  const std::optional<std::string_view> encoding = headers.first("content-encoding");
  if (encoding && *encoding != "identity")
    return text_answer(415, std::string(kStandInCompressedText));
  const std::optional<std::string_view> type = headers.first("content-type");
  if (!type || type->substr(0, type->find(';')) != "application/x-protobuf")
    return text_answer(415, std::string(kStandInContentTypeText));
  return std::nullopt;
}

}  // namespace tarn::http
