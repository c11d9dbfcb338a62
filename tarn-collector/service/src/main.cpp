#include <cstdlib>
#include <string_view>
#include <vector>

#include "drevon/library_logging.hpp"
#include "tarn/entry.hpp"

int main(int argc, char** argv) {
  // Nothing but the collector's own JSON lines may reach standard error.
  drevon::silence_library_logging();
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  const int status = tarn::run_entry(arguments);
  // A failure ends the process at once: tasks still running are not waited for.
  if (status != 0)
    std::_Exit(status);
  return status;
}
