#include "tarn/entry.hpp"

#include <unistd.h>

#include "tarn/config.hpp"
#include "tarn/log.hpp"
#include "tarn/service.hpp"
#include "tarn/drevon.hpp"
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

constexpr std::string_view kUsage = "usage: tarn-collector --config /path/to/collector.toml";

}  // namespace

Result<Command> parse_command_line(std::span<const std::string_view> arguments) {
  for (std::string_view argument : arguments) {
    if (!is_valid_utf8(argument))
      return fail(std::string(kUsage));
  }
  if (arguments.empty())
    return fail(std::string(kUsage));
  if (arguments[0] == "--version")
    return PrintVersion{};
  if (arguments[0] == "--config") {
    if (arguments.size() < 2)
      return fail("--config requires a path");
    return RunWithConfig{std::string(arguments[1])};
  }
  return fail(std::string(kUsage));
}

int run_entry(std::span<const std::string_view> arguments) {
  const auto report = [](const Error& error) {
    log::collector_failed(failure_category_of(error));
    return 1;
  };

  auto command = parse_command_line(arguments);
  if (!command)
    return report(command.error());
  if (std::holds_alternative<PrintVersion>(*command)) {
    log::write_all(STDOUT_FILENO, kVersionLine);
    return 0;
  }

  auto config = load_config(std::get<RunWithConfig>(*command).config_path);
  if (!config)
    return report(config.error());

  auto served = run_service(*config);
  if (!served)
    return report(served.error());
  return 0;
}

}  // namespace tarn
