/*
 * Turns the command line into one exit status, 0 or 1. The arguments are parsed into a Command,
 * and the alternative it holds decides what runs: the version line, a check, or loading the
 * configuration and then serving. Failures leave by two routes: check modes print plain lines,
 * while the rest log one event holding just the failure's category.
 */
#include "tarn/entry.hpp"

#include <unistd.h>

#include "tarn/check.hpp"
#include "tarn/config.hpp"
#include "tarn/drevon.hpp"
#include "tarn/log.hpp"
#include "tarn/service.hpp"
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

constexpr std::string_view kUsage = "usage: tarn-collector --config /path/to/collector.toml";

bool is_check_option(std::string_view argument) {
  return argument == "--check-config" || argument == "--check-store";
}

// Prints a check's lines and returns its exit status.
int print_check(const CheckReport& report) {
  // Passed lines come out even when a later step failed: a refused store connection still prints
  // "configuration OK" before its failure line, and returns 1.
  for (const std::string& line : report.passed)
    log::write_all(STDOUT_FILENO, line + "\n");
  if (report.failure)
    log::write_all(STDERR_FILENO, *report.failure + "\n");
  return report.failure ? 1 : 0;
}

}  // namespace

Result<Command> parse_command_line(std::span<const std::string_view> arguments) {
  const std::string usage =
      !arguments.empty() && is_check_option(arguments[0])
          ? "usage: tarn-collector " + std::string(arguments[0]) + " /path/to/collector.toml"
          : std::string(kUsage);
  for (std::string_view argument : arguments) {
    if (!is_valid_utf8(argument))
      return fail(usage);
  }
  if (arguments.empty())
    return fail(usage);
  if (arguments[0] == "--version")
    return PrintVersion{};
  if (arguments[0] == "--config" || is_check_option(arguments[0])) {
    // Only a missing path is refused; an empty one is passed on, and arguments after it are
    // ignored once they pass the UTF-8 test.
    if (arguments.size() < 2)
      return fail(std::string(arguments[0]) + " requires a path");
    std::string path(arguments[1]);
    if (arguments[0] == "--check-config")
      return CheckConfig{std::move(path)};
    if (arguments[0] == "--check-store")
      return CheckStore{std::move(path)};
    return RunWithConfig{std::move(path)};
  }
  return fail(usage);
}

int run_entry(std::span<const std::string_view> arguments) {
  const auto report = [](const Error& error) {
    log::collector_failed(failure_category_of(error));
    return 1;
  };

  auto command = parse_command_line(arguments);
  if (!command) {
    // No Command exists after a failed parse, so the raw first argument decides the route: a bare
    // "--check-store" prints "--check-store requires a path" on standard error.
    if (!arguments.empty() && is_check_option(arguments[0]))
      return print_check(CheckReport{{}, command.error().text()});
    return report(command.error());
  }
  if (std::holds_alternative<PrintVersion>(*command)) {
    log::write_all(STDOUT_FILENO, kVersionLine);
    return 0;
  }
  if (const auto* check = std::get_if<CheckConfig>(&*command))
    return print_check(check_config(check->config_path));
  if (const auto* check = std::get_if<CheckStore>(&*command))
    return print_check(check_store(check->config_path));

  // std::get cannot throw here, because the other three alternatives have returned above.
  auto config = load_config(std::get<RunWithConfig>(*command).config_path);
  if (!config)
    return report(config.error());

  auto served = run_service(*config);
  if (!served)
    return report(served.error());
  return 0;
}

}  // namespace tarn
