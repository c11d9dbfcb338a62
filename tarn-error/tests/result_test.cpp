/*
 * Tests the result type and the error chain behind it. Values and failures are built through the
 * same implicit conversions that callers use, then read back through the accessors. The last test
 * covers access to the wrong side, which ends the process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarn/error.hpp"

namespace tarn {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9')
    return fail("not a digit");
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = parse_digit('7');
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);

  Result<int> bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a digit");
  // fail() makes a plain error, so no store status is set.
  EXPECT_EQ(bad.error().status(), std::nullopt);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  ASSERT_TRUE(owned);
  // The rvalue value() is needed here: a unique_ptr can be moved out but not copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);

  Result<void> done = ok();
  EXPECT_TRUE(done);
  Result<void> failed = fail("nope");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "nope");
}

TEST(Error, ChainKeepsCausesInOrder) {
  Error chain("outer", Error::store_status(14, "connection refused", Error("socket")));
  ASSERT_NE(chain.cause(), nullptr);
  ASSERT_TRUE(chain.cause()->status().has_value());
  EXPECT_EQ(chain.cause()->status()->code, 14);
  EXPECT_EQ(chain.cause()->text(), "connection refused");
  ASSERT_NE(chain.cause()->cause(), nullptr);
  EXPECT_EQ(chain.cause()->cause()->text(), "socket");
  EXPECT_EQ(chain.cause()->cause()->cause(), nullptr);
  // The search passes the plain "outer" element and stops at the status with code 14.
  ASSERT_NE(chain.find_store_status(), nullptr);
  EXPECT_EQ(chain.find_store_status()->message, "connection refused");
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  Result<int> bad = fail("x");
  // The check runs in a child process, and the trap prints nothing, so the pattern accepts any
  // output.
  EXPECT_DEATH((void)bad.value(), "");
}

}  // namespace
}  // namespace tarn
