// The process entry: command line, configuration, service run and the one failure path.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarn/error.hpp"
#include "tarn/version.hpp"

namespace tarn {

struct PrintVersion {};
struct RunWithConfig {
  std::string config_path;
};
struct CheckConfig {  // --check-config PATH
  std::string config_path;
};
struct CheckStore {  // --check-store PATH
  std::string config_path;
};
using Command = std::variant<PrintVersion, RunWithConfig, CheckConfig, CheckStore>;

// Reads the arguments after the program name. Options are matched as whole arguments, byte for
// byte; arguments that are not UTF-8 are refused as invalid usage.
Result<Command> parse_command_line(std::span<const std::string_view> arguments);

// Runs the whole process and returns its exit status (0 or 1). A failure has been reported by the
// one failure event when this returns 1, except in the check modes (tarn/check.hpp), which speak
// plain lines only, their own usage errors included.
int run_entry(std::span<const std::string_view> arguments);

}  // namespace tarn
