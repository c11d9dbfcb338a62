/*
 * Checks token_lifetime at its edges: the stated expiry less 30 seconds, held between 1 and
 * 86,400.
 */
#include <gtest/gtest.h>

#include "tarn/drevon.hpp"

namespace tarn {
namespace {

TEST(TokenLifetime, KeepsAThirtySecondMarginWithinOneSecondAndOneDay) {
  struct Case {
    std::uint64_t expires_in_seconds;
    std::int64_t lifetime_seconds;
  };
  // 86'430 less 30 is exactly the upper bound; UINT64_MAX must end there too, not turn negative in
  // the signed count.
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {30, 1},
      {31, 1},
      {32, 2},
      {90, 60},
      {86'430, 86'400},
      {86'429, 86'399},
      {86'431, 86'400},
      {1'000'000, 86'400},
      {UINT64_MAX, 86'400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_lifetime(c.expires_in_seconds).count(), c.lifetime_seconds)
        << "expires_in_seconds " << c.expires_in_seconds;
  }
}

}  // namespace
}  // namespace tarn
