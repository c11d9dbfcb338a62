/*
 * Checks that header lookup ignores letter case and yields the first value added, and that
 * with_retry_after appends one header, leaving the rest of the answer as it was.
 */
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
  // One letter short: a prefix of a stored name must not match.
  EXPECT_EQ(headers.first("content-typ"), std::nullopt);
  EXPECT_EQ(headers.first("content-encoding"), std::nullopt);
}

TEST(WithRetryAfter, AddsOnlyTheHeaderWithSecondsThatVary) {
  std::set<std::string> at_capacity, unavailable;
  // The seconds vary between calls, and the sets below must see each possible value; 200 rounds
  // make missing one very unlikely if the values are about equally frequent.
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
