/*
 * Checks how an error is reduced to one category word. A table pairs store status codes with the
 * words they give, and a second test nests errors to show which element of a cause chain decides.
 */
#include <gtest/gtest.h>

#include "tarn/drevon.hpp"

namespace tarn {
namespace {

TEST(FailureCategory, EachCodeMapsToItsWord) {
  struct Case {
    int code;
    std::string_view word;
  };
  // The rows cover codes 0 to 17 and -1, so values on both sides of the gRPC range 0 to 16 are
  // seen to fall back to backend_failure.
  const Case cases[] = {
      {0, "backend_failure"},  {1, "backend_failure"},      {2, "backend_failure"},
      {3, "invalid_request"},  {4, "backend_unavailable"},  {5, "backend_failure"},
      {6, "backend_failure"},  {7, "permission"},           {8, "capacity_or_pressure"},
      {9, "backend_failure"},  {10, "backend_unavailable"}, {11, "backend_failure"},
      {12, "backend_failure"}, {13, "backend_failure"},     {14, "backend_unavailable"},
      {15, "backend_failure"}, {16, "authentication"},      {17, "backend_failure"},
      {-1, "backend_failure"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_category_of(Error::store_status(c.code, "m")), c.word) << "code " << c.code;
  }
}

TEST(FailureCategory, ChainsAreWalkedOutermostFirst) {
  EXPECT_EQ(failure_category_of(Error("invalid configuration file")), "transport_or_encoding");
  // Neither element carries a store status, so a longer chain gives the same word as a single
  // plain error.
  EXPECT_EQ(failure_category_of(Error("outer", Error("inner"))), "transport_or_encoding");
  // A plain error whose cause is a store status: the walk looks past the plain element.
  EXPECT_EQ(failure_category_of(Error("write failed", Error::store_status(14, "unavailable"))),
            "backend_unavailable");
  // Two statuses in one chain: the outer one decides.
  EXPECT_EQ(
      failure_category_of(Error(
          "write failed", Error::store_status(8, "exhausted", Error::store_status(16, "token")))),
      "capacity_or_pressure");
}

}  // namespace
}  // namespace tarn
