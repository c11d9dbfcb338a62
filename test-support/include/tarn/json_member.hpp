// Reading one member out of a record's canonical JSON text, for tests that pin a part of a record.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace tarn::testing {

// The value text of the member `name`, which the member `next` follows in the record. A missing
// member fails the calling test.
inline std::string member(const std::string& json, const std::string& name,
                          const std::string& next) {
  const std::size_t start = json.find("\"" + name + "\":");
  const std::size_t end = json.find(",\"" + next + "\":", start);
  EXPECT_NE(start, std::string::npos) << name;
  EXPECT_NE(end, std::string::npos) << next;
  const std::size_t value_at = start + name.size() + 3;
  return json.substr(value_at, end - value_at);
}

}  // namespace tarn::testing
