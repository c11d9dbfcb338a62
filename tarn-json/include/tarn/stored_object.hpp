// What records turn into and the store connection writes: one object key and the canonical
// JSON body of one record.
#pragma once

#include <cstddef>
#include <string>

namespace tarn {

// The largest canonical JSON text of one stored record.
inline constexpr std::size_t kMaxRecordBytes = 262144;

struct StoredObject {
  std::string key;
  std::string body;
};

}  // namespace tarn
