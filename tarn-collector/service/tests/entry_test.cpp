/*
 * Checks how the collector reads its command line, first by calling `parse_command_line` in this
 * process and then by running the built binary. The first test turns each parse result into one
 * string, so a single table covers the commands and the errors. The process tests look at the exit
 * status and both output streams. They share one helper that expects a failed start to write a
 * single JSON line with fixed text, whatever the cause, and the last test adds that no part of the
 * client secret shows up in it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/child_process.hpp"
#include "tarn/entry.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

constexpr std::string_view kUsage = "usage: tarn-collector --config /path/to/collector.toml";

TEST(CommandLine, Forms) {
  struct Case {
    std::vector<std::string_view> args;
    std::string expected;  // "version", "config:<path>", "check-config:<path>",
                           // "check-store:<path>", or the error text
  };
  // The first argument picks the command, and extra arguments after a complete command are
  // ignored. Matching is exact: another case, a trailing space or the `--config=a.toml` form all
  // give the usage line. Text that is not valid UTF-8 is refused wherever it stands, even after
  // `--version`. A bad path after `--check-store` gives the usage of that mode, not the general
  // one.
  const Case cases[] = {
      {{"--version"}, "version"},
      {{"--version", "--config", "x.toml"}, "version"},
      {{"--config", "/etc/tarn.toml"}, "config:/etc/tarn.toml"},
      {{"--config", "a.toml", "extra"}, "config:a.toml"},
      {{"--config"}, "--config requires a path"},
      {{}, std::string(kUsage)},
      {{"--help"}, std::string(kUsage)},
      {{"-c", "a.toml"}, std::string(kUsage)},
      {{"--config=a.toml"}, std::string(kUsage)},
      {{"--CONFIG", "a.toml"}, std::string(kUsage)},
      {{"--version "}, std::string(kUsage)},
      {{"--config", "caf\xe9.toml"}, std::string(kUsage)},
      {{"--version", "\xff"}, std::string(kUsage)},
      {{"--check-config", "/etc/tarn.toml"}, "check-config:/etc/tarn.toml"},
      {{"--check-store", "a.toml", "extra"}, "check-store:a.toml"},
      {{"--check-config"}, "--check-config requires a path"},
      {{"--check-store"}, "--check-store requires a path"},
      {{"--check-store", "caf\xe9.toml"},
       "usage: tarn-collector --check-store /path/to/collector.toml"},
      {{"--check-config=a.toml"}, std::string(kUsage)},
      {{"--config", "a.toml", "--check-config"}, "config:a.toml"},
  };
  for (const Case& c : cases) {
    auto command = parse_command_line(c.args);
    std::string got;
    if (!command) {
      got = command.error().text();
    } else if (std::holds_alternative<PrintVersion>(*command)) {
      got = "version";
    } else if (const auto* check = std::get_if<CheckConfig>(&*command)) {
      got = "check-config:" + check->config_path;
    } else if (const auto* store = std::get_if<CheckStore>(&*command)) {
      got = "check-store:" + store->config_path;
    } else {
      // `std::get` throws if the variant holds anything else, so a new kind of command fails here
      // and is not taken for a run.
      got = "config:" + std::get<RunWithConfig>(*command).config_path;
    }
    // One case has no arguments at all, so `args[0]` must not be read unconditionally.
    EXPECT_EQ(got, c.expected) << (c.args.empty() ? "(none)" : std::string(c.args[0]));
  }
}

const std::string kBinary = TARN_COLLECTOR_BINARY;
const std::string kFailureLinePrefix = R"({"timestamp":")";
const std::string kFailureLineSuffix =
    R"(","level":"ERROR","fields":{"message":"Tarn Collector failed; check )"
    R"(configuration/connectivity","failure_category":"transport_or_encoding"},)"
    R"("target":"tarn_collector"})"
    "\n";

void expect_one_failure_line(const testing::ProcessResult& result) {
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // The 27 bytes are the timestamp between the two fixed parts; its length is checked, its content
  // is not. With the prefix and suffix checks below, the exact size also rules out a second line.
  ASSERT_EQ(result.err.size(), kFailureLinePrefix.size() + 27 + kFailureLineSuffix.size())
      << result.err;
  EXPECT_TRUE(result.err.starts_with(kFailureLinePrefix)) << result.err;
  EXPECT_TRUE(result.err.ends_with(kFailureLineSuffix)) << result.err;
}

TEST(Binary, VersionPrintsOneLine) {
  // The path does not exist, which shows that `--version` wins before any file is opened.
  const auto result = testing::run_process(kBinary, {"--version", "--config", "/nonexistent"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "tarn-collector 0.1.2\n");
  EXPECT_EQ(result.err, "");
}

TEST(Binary, UsageFailuresWriteOneEvent) {
  // The last form parses correctly and fails only when the file is read, yet must give the same
  // line as the usage errors.
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--help"}, {"--config"}, {"--config", "/nonexistent/tarn.toml"}};
  for (const auto& args : forms) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    expect_one_failure_line(testing::run_process(kBinary, args));
  }
}

TEST(Binary, SecretNeverShownWhateverFails) {
  testing::TempDir dir;
  const std::string secret = "distinctive-Secret-7f3a9c";
  const std::string drevon =
      "[drevon]\nendpoint = \"https://store.example\"\ntenant = \"t\"\n"
      "client_id = \"c\"\nclient_secret = \"" +
      secret + "\"\n";
  // Each file fails for a different reason. The 0644 one is otherwise well formed and is refused
  // for its mode. The duplicate key is appended after `drevon` so that it falls into the
  // `[drevon]` table.
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"collector_id = \"bad.id\"\n" + drevon, 0600},
      {"collector_id = \"ok\"\nlisten = \"0.0.0.0:1\"\n" + drevon, 0600},
      {"collector_id = \"ok\"\n" + drevon + "client_secret = \"again\"\n", 0600},  // duplicate key
      {"collector_id = \"ok\"\nsecret_typo = \"" + secret + "\"\n" + drevon, 0600},
      {"collector_id = \"ok\"\n" + drevon, 0644},
      {"collector_id = \"" + secret + "\n" + drevon, 0600},  // unterminated string
  };
  int index = 0;
  for (const auto& [content, mode] : files) {
    const std::string path = dir.write("c" + std::to_string(index++) + ".toml", content, mode);
    const auto result = testing::run_process(kBinary, {"--config", path});
    SCOPED_TRACE(content);
    expect_one_failure_line(result);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
    // The tail is searched for separately, so a message that cuts the secret short is caught too.
    EXPECT_EQ(result.err.find("7f3a9c"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn
