/*
 * Reads the start of a file into a string, up to `limit` bytes, and trims the buffer to what
 * arrived.
 */
#include "read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tarn/unique_fd.hpp"

namespace tarn::host {

Result<std::string> read_file_prefix(const std::string& path, size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return unexpected(os_error("", errno));
  std::string text;
  size_t filled = 0;
  while (filled < limit) {
    // Grow in steps so that a small file never costs the whole limit in memory.
    const size_t step = std::min(limit - filled, std::max<size_t>(4096, filled));
    text.resize(filled + step);
    const ssize_t got = ::read(fd.get(), text.data() + filled, step);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error("", errno));
    }
    if (got == 0)
      break;
    filled += static_cast<size_t>(got);
  }
  text.resize(filled);
  return text;
}

}  // namespace tarn::host
