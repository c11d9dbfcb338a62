#include <gtest/gtest.h>

#include <set>

#include "tarn/http.hpp"

namespace tarn::http {
namespace {

TEST(RequestHeaders, FirstValueWithAnyLetterCase) {
  RequestHeaders headers;
  headers.add("Content-Type", "first");
  headers.add("content-type", "second");
  EXPECT_EQ(headers.first("CONTENT-TYPE"), "first");
  EXPECT_EQ(headers.first("content-type"), "first");
  EXPECT_EQ(headers.first("content-typ"), std::nullopt);
  EXPECT_EQ(headers.first("content-encoding"), std::nullopt);
}

struct HeaderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string_view> refusal;  // the 415 text, or nothing when the request passes
};

class CheckOtlpHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CheckOtlpHeaders, AnswersAsExpected) {
  RequestHeaders headers;
  for (const auto& [name, value] : GetParam().fields)
    headers.add(name, value);
  const std::optional<HttpAnswer> answer = check_otlp_headers(headers);
  if (!GetParam().refusal) {
    EXPECT_FALSE(answer.has_value());
    return;
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 415u);
  EXPECT_EQ(answer->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(answer->body, *GetParam().refusal);
  EXPECT_TRUE(answer->headers.empty());
}

const std::string kProto = "application/x-protobuf";

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOtlpHeaders,
    ::testing::Values(
        HeaderCase{"plain", {{"content-type", kProto}}, std::nullopt},
        HeaderCase{"parameter", {{"content-type", kProto + ";charset=x"}}, std::nullopt},
        HeaderCase{"tab_in_parameter", {{"content-type", kProto + ";\tq=1"}}, std::nullopt},
        HeaderCase{"name_in_capitals", {{"Content-Type", kProto}}, std::nullopt},
        HeaderCase{
            "identity", {{"content-encoding", "identity"}, {"content-type", kProto}}, std::nullopt},
        HeaderCase{"only_first_type_counts",
                   {{"content-type", kProto}, {"content-type", "application/json"}},
                   std::nullopt},
        HeaderCase{
            "type_in_capitals", {{"content-type", "APPLICATION/X-PROTOBUF"}}, kContentTypeText},
        HeaderCase{"trailing_blank", {{"content-type", kProto + " "}}, kContentTypeText},
        HeaderCase{
            "blank_before_parameter", {{"content-type", kProto + " ;a=b"}}, kContentTypeText},
        HeaderCase{"json", {{"content-type", "application/json"}}, kContentTypeText},
        HeaderCase{"missing", {}, kContentTypeText},
        HeaderCase{"empty", {{"content-type", ""}}, kContentTypeText},
        HeaderCase{"prefix_only", {{"content-type", "application/x-proto"}}, kContentTypeText},
        HeaderCase{"control_byte", {{"content-type", kProto + ";a=\x01"}}, kContentTypeText},
        HeaderCase{"delete_byte", {{"content-type", kProto + ";a=\x7f"}}, kContentTypeText},
        HeaderCase{"non_ascii", {{"content-type", kProto + ";a=\xc3\xa9"}}, kContentTypeText},
        HeaderCase{
            "gzip", {{"content-encoding", "gzip"}, {"content-type", kProto}}, kCompressedText},
        HeaderCase{"identity_capitalised",
                   {{"content-encoding", "Identity"}, {"content-type", kProto}},
                   kCompressedText},
        HeaderCase{"empty_encoding",
                   {{"content-encoding", ""}, {"content-type", kProto}},
                   kCompressedText},
        HeaderCase{"encoding_checked_first", {{"content-encoding", "gzip"}}, kCompressedText}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(WithRetryAfter, AddsOnlyTheHeaderWithSecondsThatVary) {
  std::set<std::string> at_capacity, unavailable;
  for (int i = 0; i < 200; ++i) {
    for (const unsigned status : {429u, 503u}) {
      HttpAnswer answer = text_answer(status, "text");
      answer.headers.emplace_back("x-kept", "1");
      const HttpAnswer with = with_retry_after(answer);
      EXPECT_EQ(with.status, status);
      EXPECT_EQ(with.content_type, answer.content_type);
      EXPECT_EQ(with.body, "text");
      ASSERT_EQ(with.headers.size(), 2u);
      EXPECT_EQ(with.headers[0], answer.headers[0]);
      EXPECT_EQ(with.headers[1].first, "retry-after");
      (status == 429 ? at_capacity : unavailable).insert(with.headers[1].second);
    }
  }
  EXPECT_EQ(at_capacity, (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(unavailable, (std::set<std::string>{"3", "4", "5"}));
}

}  // namespace
}  // namespace tarn::http
