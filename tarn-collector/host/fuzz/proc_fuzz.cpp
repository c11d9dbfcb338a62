// Fuzz target: the host-statistics reader and the pressure-file reader on arbitrary /proc files.
//
// The input is cut into the files of a scratch /proc tree (stat twice, meminfo, self/mountinfo,
// net/dev, pressure/cpu); the readers then read them through their injectable root, with a
// statvfs stand-in whose figures also come from the input.
//
// Properties: nothing crashes; CPU usage stays within 0 to 100; listed mount points are unique,
// valid UTF-8 and sized by saturating multiplication; interface names are one non-empty field of
// valid UTF-8; read_pressure gives what parse_pressure gives for the same valid text.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tarn/fuzzing.hpp"
#include "tarn/host/host_stats.hpp"
#include "tarn/host/pressure.hpp"
#include "tarn/testing.hpp"
#include "tarn/utf8.hpp"

using tarn::testing::fuzz_require;

namespace {

// The scratch tree lives in memory when it can: on a disk file system, rewriting a truncated
// file forces it out to the disk, which would bound the run at a few dozen inputs a second.
const tarn::testing::TempDir& scratch() {
  static const tarn::testing::TempDir dir = [] {
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0)
      ::setenv("TMPDIR", "/dev/shm", 0);
    return tarn::testing::TempDir();
  }();
  return dir;
}

void write_file(const std::string& relative, const std::string& content) {
  const std::filesystem::path file = scratch() / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const tarn::host::SpaceFigures space{input.ConsumeIntegral<uint64_t>(),
                                       input.ConsumeIntegral<uint64_t>(),
                                       input.ConsumeIntegral<uint64_t>()};
  const std::string stat_before = input.ConsumeRandomLengthString(4096);
  const std::string stat_after = input.ConsumeRandomLengthString(4096);
  const std::string meminfo = input.ConsumeRandomLengthString(4096);
  const std::string mounts = input.ConsumeRandomLengthString(4096);
  const std::string net_dev = input.ConsumeRandomLengthString(4096);
  const std::string pressure = input.ConsumeRemainingBytesAsString();

  const std::string root = scratch().path().string();
  // Mount points of odd length have no statvfs answer; the others share the input's figures.
  tarn::host::HostStatsReader reader(root, [&](const std::string& mount_point) {
    return mount_point.size() % 2 == 1 ? std::nullopt : std::optional(space);
  });

  write_file("stat", stat_before);
  reader.refresh_cpu_usage();
  write_file("stat", stat_after);
  reader.refresh_cpu_usage();
  const float cpu = reader.cpu_usage_percent();
  fuzz_require(!std::isnan(cpu) && cpu >= 0 && cpu <= 100, "CPU usage from 0 to 100");
  (void)reader.boot_time_seconds();

  write_file("meminfo", meminfo);
  reader.refresh_memory();

  write_file("self/mountinfo", mounts);
  reader.refresh_file_systems();
  std::set<std::string> mount_points;
  for (const tarn::host::FileSystemSpace& fs : reader.file_systems()) {
    fuzz_require(tarn::is_valid_utf8(fs.mount_point), "mount point is valid UTF-8");
    fuzz_require(mount_points.insert(fs.mount_point).second, "mount points are unique");
    fuzz_require(fs.total_bytes == saturating_product(space.blocks, space.block_size),
                 "total bytes");
    fuzz_require(fs.available_bytes == saturating_product(space.available_blocks, space.block_size),
                 "available bytes");
  }

  write_file("net/dev", net_dev);
  reader.refresh_interfaces();
  for (const tarn::host::InterfaceCounters& interface : reader.interfaces()) {
    fuzz_require(!interface.name.empty() && tarn::is_valid_utf8(interface.name) &&
                     interface.name.find_first_of(" \t\n") == std::string::npos,
                 "interface name is one field of valid UTF-8");
  }

  write_file("pressure/cpu", pressure);
  const auto read = tarn::host::read_pressure("cpu", root + "/pressure");
  if (pressure.size() <= tarn::host::kMaxPressureFileBytes && tarn::is_valid_utf8(pressure)) {
    const auto parsed = tarn::host::parse_pressure(pressure);
    fuzz_require(read.has_value() == parsed.has_value(),
                 "read_pressure agrees with parse_pressure");
    if (read) {
      fuzz_require(read->size() == parsed->size(), "same number of samples");
      for (size_t i = 0; i < read->size(); ++i) {
        fuzz_require((*read)[i].stall == (*parsed)[i].stall, "same stall kinds");
      }
    }
  } else {
    fuzz_require(!read.has_value(), "oversized or invalid UTF-8 pressure file is refused");
  }

  fuzz_require(tarn::host::unescape_mount_field(mounts).size() <= mounts.size(),
               "unescaping never lengthens a field");
  return 0;
}
