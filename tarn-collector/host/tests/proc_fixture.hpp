// A fixture /proc tree in a temporary directory, for the host-statistics reader.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/host/host_stats.hpp"
#include "tarn/testing.hpp"

namespace tarn::host::testing {

class ProcFixture {
 public:
  std::string root() const { return dir_.path().string(); }

  // Writes `content` to `relative` (for example "net/dev"), creating its folders.
  void write(std::string_view relative, std::string_view content) const {
    std::filesystem::create_directories((dir_ / relative).parent_path());
    dir_.write(relative, content);
  }
  void remove(std::string_view relative) const { std::filesystem::remove(dir_.path() / relative); }

  // A statvfs stand-in answering from `spaces` (mount point bytes -> figures); other paths fail.
  SpaceQuery space_query() const {
    return [this](const std::string& mount_point) -> std::optional<SpaceFigures> {
      const auto found = spaces.find(mount_point);
      if (found == spaces.end())
        return std::nullopt;
      return found->second;
    };
  }

  std::map<std::string, SpaceFigures> spaces;

 private:
  tarn::testing::TempDir dir_;
};

// /proc/stat with an aggregate cpu line of the given times and a boot time.
inline std::string proc_stat(std::string_view cpu_times, std::string_view btime = "1700000000") {
  std::string text = "cpu  ";
  text += cpu_times;
  text += "\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345 0 0\nctxt 999\nbtime ";
  text += btime;
  text += "\nprocesses 42\n";
  return text;
}

// One line of /proc/self/mountinfo: the file system on `device` (major:minor) from its `root`
// mounted at `mount_point` (both as the kernel writes them, octal escapes included).
inline std::string mountinfo_line(std::string_view device, std::string_view root,
                                  std::string_view mount_point, std::string_view type,
                                  std::string_view source = "/dev/sda1") {
  std::string line = "36 25 ";
  for (const std::string_view field : {device, root, mount_point})
    (line += field) += ' ';
  line += "rw,relatime shared:1 - ";
  (line += type) += ' ';
  (line += source) += " rw\n";
  return line;
}

inline constexpr std::string_view kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

}  // namespace tarn::host::testing
