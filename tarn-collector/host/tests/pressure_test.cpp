/*
 * Feeds small pressure files to read_pressure and checks the returned samples or the exact error
 * text. Each test builds its own temporary directory and passes a path in it along with a file
 * name, so the kernel of the test machine plays no part. One parameterized body runs a table of
 * contents; separate tests cover the sign of zero, the size bound, a missing file and the choice
 * between files.
 */
#include "tarn/host/pressure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "tarn/testing.hpp"

namespace tarn::host {
namespace {

using Samples = std::vector<std::pair<std::string, double>>;

struct PressureCase {
  std::string name;
  std::string content;
  std::variant<Samples, std::string> expected;  // the samples, or the error's reason text
};

// GoogleTest finds this through argument-dependent lookup and prints the case name instead of the
// object's bytes.
void PrintTo(const PressureCase& c, std::ostream* os) {
  *os << c.name;
}

class PressureFileTest : public ::testing::TestWithParam<PressureCase> {};

TEST_P(PressureFileTest, ReadsSamplesOrRefusesTheFile) {
  const PressureCase& c = GetParam();
  testing::TempDir dir;
  dir.write("memory", c.content);
  const Result<std::vector<PressureSample>> result = read_pressure("memory", dir.path().string());
  // get_if gives null when the case holds samples, so an error case ends in this branch and never
  // reaches the value checks.
  if (const auto* reason = std::get_if<std::string>(&c.expected)) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), *reason);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const Samples& expected = std::get<Samples>(c.expected);
  // A fatal check, because the loop would index past the end of a shorter result.
  ASSERT_EQ(result->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*result)[i].stall, expected[i].first) << i;
    // The comparison is exact: avg10=1.50 must give the very double written 0.015, so a change in
    // how percentages are scaled can fail here by one last bit.
    EXPECT_EQ((*result)[i].fraction, expected[i].second) << i;
  }
}

// The three averages differ, so taking the wrong one shows. Neither line has a line feed, which
// lets each case choose its own ending.
const std::string kSome = "some avg10=1.50 avg60=0.80 avg300=0.20 total=123456";
const std::string kFull = "full avg10=0.00 avg60=0.00 avg300=0.00 total=0";

// Percentages from 0 to 100, both ends included, become fractions. One bad line refuses the whole
// file, even after a valid one, and a blank line counts as bad. The two number errors are
// distinct: "1.5x" is no float literal, while nan, inf and 1e400 get past the syntax and fail as
// averages. The lambda at the end turns case names into test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PressureFileTest,
    ::testing::Values(
        PressureCase{"typical", kSome + "\n" + kFull + "\n",
                     Samples{{"some", 0.015}, {"full", 0.0}}},
        PressureCase{"crlf", kSome + "\r\n" + kFull + "\r\n",
                     Samples{{"some", 0.015}, {"full", 0.0}}},
        PressureCase{"no_final_line_feed", kSome, Samples{{"some", 0.015}}},
        PressureCase{"avg10_after_avg60", "some avg60=5.00 avg10=2.00 total=1\n",
                     Samples{{"some", 0.02}}},
        PressureCase{"first_avg10_counts", "some avg10=1.00 avg10=9.00\n", Samples{{"some", 0.01}}},
        PressureCase{"upper_bound", "full avg10=100.00\n", Samples{{"full", 1.0}}},
        PressureCase{"above_upper_bound", "full avg10=100.01\n",
                     std::string("invalid pressure average")},
        PressureCase{"below_zero", "some avg10=-0.01\n", std::string("invalid pressure average")},
        PressureCase{"exponent_and_sign", "some avg10=+2.5E1\n", Samples{{"some", 0.25}}},
        PressureCase{"trailing_point", "some avg10=1.\n", Samples{{"some", 0.01}}},
        PressureCase{"leading_point", "some avg10=.5\n", Samples{{"some", 0.005}}},
        PressureCase{"empty_rest", "some avg10= avg60=0.00\n",
                     std::string("cannot parse float from empty string")},
        PressureCase{"not_a_number", "some avg10=1.5x\n", std::string("invalid float literal")},
        PressureCase{"lone_point", "some avg10=.\n", std::string("invalid float literal")},
        PressureCase{"exponent_without_digits", "some avg10=1e\n",
                     std::string("invalid float literal")},
        PressureCase{"hexadecimal", "some avg10=0x10\n", std::string("invalid float literal")},
        PressureCase{"nan", "some avg10=nan\n", std::string("invalid pressure average")},
        PressureCase{"inf", "some avg10=inf\n", std::string("invalid pressure average")},
        PressureCase{"infinity_mixed_case", "some avg10=-InFiNiTy\n",
                     std::string("invalid pressure average")},
        PressureCase{"overflowing_literal", "some avg10=1e400\n",
                     std::string("invalid pressure average")},
        PressureCase{"avg10_missing", "some avg60=1.00 total=5\n",
                     std::string("pressure avg10 missing")},
        PressureCase{"avg10_as_first_token_only", "avg10=1.00\n",
                     std::string("unknown pressure stall class")},
        PressureCase{"capital_some", "Some avg10=1.00\n",
                     std::string("unknown pressure stall class")},
        PressureCase{"blank_line_between", kSome + "\n\n" + kFull + "\n",
                     std::string("unknown pressure stall class")},
        PressureCase{"valid_line_then_bad_line", kSome + "\nsome avg10=101\n",
                     std::string("invalid pressure average")},
        PressureCase{"empty_file", "", std::string("empty pressure sample")},
        PressureCase{"only_line_feed", "\n", std::string("unknown pressure stall class")},
        PressureCase{"invalid_utf8", "some avg10=1.00 \xff\n",
                     std::string("pressure file is not valid UTF-8")},
        // U+3000 (ideographic space) and U+00A0 (no-break space) separate tokens.
        PressureCase{"unicode_space_separators", "some\u3000avg10=3.00\u00a0avg60=1.00\n",
                     Samples{{"some", 0.03}}},
        // U+200B (zero-width space) is not white space: the token is "some\u200b".
        PressureCase{"zero_width_space_is_not_space", "some\u200b avg10=3.00\n",
                     std::string("unknown pressure stall class")}),
    [](const ::testing::TestParamInfo<PressureCase>& info) { return info.param.name; });

TEST(PressureFile, NegativeZeroIsAcceptedAsNegativeZeroFraction) {
  testing::TempDir dir;
  dir.write("cpu", "some avg10=-0.0\n");
  const auto result = read_pressure("cpu", dir.path().string());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].fraction, 0.0);
  // -0.0 equals 0.0, so only signbit can tell that the sign was kept.
  EXPECT_TRUE(std::signbit((*result)[0].fraction));
}

// A file of `size` bytes: one valid line padded with spaces, ending in a line feed.
std::string padded_file(size_t size) {
  std::string text = "some avg10=1.00";
  // The text has 15 characters, so 4096 gives 15 + 4080 spaces + 1 line feed. `size` must be at
  // least 16: below that the unsigned subtraction wraps.
  text.append(size - text.size() - 1, ' ');
  text.push_back('\n');
  return text;
}

// The padding keeps the line valid at any length, so size alone can cause a refusal: 4096 bytes
// pass and 4097 do not.
TEST(PressureFile, SizeBoundIs4096Bytes) {
  testing::TempDir dir;
  dir.write("io", padded_file(4096));
  const auto at_bound = read_pressure("io", dir.path().string());
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().text();
  EXPECT_EQ((*at_bound)[0].fraction, 0.01);

  for (size_t size : {4097, 100000}) {
    dir.write("io", padded_file(size));
    const auto over = read_pressure("io", dir.path().string());
    ASSERT_FALSE(over.has_value()) << size;
    EXPECT_EQ(over.error().text(), "pressure sample exceeds size bound") << size;
  }
}

// The directory itself is never created, and the error must carry the system's own text for
// ENOENT.
TEST(PressureFile, MissingFileGivesTheSystemError) {
  testing::TempDir dir;
  const auto result = read_pressure("cpu", (dir.path() / "absent").string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "No such file or directory");
}

TEST(PressureFile, ReadsTheNamedClassFile) {
  testing::TempDir dir;
  dir.write("cpu", "some avg10=1.00\n");
  dir.write("io", "some avg10=2.00\nfull avg10=4.00\n");
  // Both files exist with different values and line counts, so reading the wrong one would show.
  // The second sample checks that line order is kept: 4.00 becomes 0.04.
  const auto io = read_pressure("io", dir.path().string());
  ASSERT_TRUE(io.has_value());
  ASSERT_EQ(io->size(), 2u);
  EXPECT_EQ((*io)[1].stall, "full");
  EXPECT_EQ((*io)[1].fraction, 0.04);
}

}  // namespace
}  // namespace tarn::host
