// Whole-file reads of small kernel statistics files, bounded in size.
#pragma once

#include <cstddef>
#include <string>

#include "tarn/error.hpp"

namespace tarn::host {

// Reads at most `limit` bytes of the file at `path` (files under /proc report no size, so the
// file is read to its end or to the limit). The error text is the operating system's.
Result<std::string> read_file_prefix(const std::string& path, size_t limit);

}  // namespace tarn::host
