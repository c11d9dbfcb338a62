#include "tarn/host/host_stats.hpp"

#include <gtest/gtest.h>

#include "proc_fixture.hpp"

namespace tarn::host {
namespace {

using testing::proc_stat;
using testing::ProcFixture;

TEST(HostStatsReader, CpuUsageIsTheBusyShareSinceThePreviousRefresh) {
  ProcFixture proc;
  // user nice system idle iowait irq softirq steal guest guest_nice
  proc.write("stat", proc_stat("100 0 100 500 0 0 0 100 50 0"));
  HostStatsReader reader(proc.root(), proc.space_query());
  reader.refresh_cpu_usage();
  EXPECT_EQ(reader.cpu_usage_percent(), 37.5f);  // since boot: 300 busy of 800

  // 300 busy (user 200, irq 50, softirq 50) and 500 idle (idle 400, iowait 100) more;
  // guest time is part of user time and is not counted twice.
  proc.write("stat", proc_stat("300 0 100 900 100 50 50 100 999 0"));
  reader.refresh_cpu_usage();
  EXPECT_EQ(reader.cpu_usage_percent(), 37.5f);

  reader.refresh_cpu_usage();  // no CPU time passed
  EXPECT_EQ(reader.cpu_usage_percent(), 0.0f);

  // A counter going backwards (iowait may) does not give more than 100 or wrap around.
  proc.write("stat", proc_stat("400 0 100 900 50 50 50 100 999 0"));
  reader.refresh_cpu_usage();
  EXPECT_EQ(reader.cpu_usage_percent(), 100.0f);

  proc.remove("stat");
  reader.refresh_cpu_usage();
  EXPECT_EQ(reader.cpu_usage_percent(), 0.0f);
}

TEST(HostStatsReader, MemoryInBytes) {
  ProcFixture proc;
  proc.write(
      "meminfo",
      "MemTotal:       16314060 kB\nMemFree:         1000000 kB\n"
      "MemAvailable:   12000000 kB\nBuffers:          123456 kB\nHugePages_Total:       0\n");
  HostStatsReader reader(proc.root(), proc.space_query());
  reader.refresh_memory();
  EXPECT_EQ(reader.total_memory_bytes(), 16314060ull * 1024);
  EXPECT_EQ(reader.available_memory_bytes(), 12000000ull * 1024);

  // Kernels without MemAvailable: free memory.
  proc.write("meminfo", "MemTotal:  2000 kB\nMemFree:  500 kB\n");
  reader.refresh_memory();
  EXPECT_EQ(reader.total_memory_bytes(), 2000ull * 1024);
  EXPECT_EQ(reader.available_memory_bytes(), 500ull * 1024);

  proc.remove("meminfo");
  reader.refresh_memory();
  EXPECT_EQ(reader.total_memory_bytes(), 0u);
  EXPECT_EQ(reader.available_memory_bytes(), 0u);
}

TEST(HostStatsReader, FileSystemsFromTheMountTable) {
  ProcFixture proc;
  proc.write("self/mounts",
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "proc /proc proc rw,nosuid 0 0\n"
             "sysfs /sys sysfs rw 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
             "/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n"
             "/dev/sdc1 /mnt/caf\\351 vfat rw 0 0\n"
             "/dev/sdf1 /mnt/caf\\350 vfat rw 0 0\n"  // the same name once made valid UTF-8
             "/dev/sdd1 /mnt/gone ext4 rw 0 0\n"
             "/dev/sde1 /mnt/empty ext4 rw 0 0\n"
             "/dev/sda1 / ext4 rw,relatime 0 0\n");
  proc.spaces = {
      {"/", {4096, 1000, 250}},       {"/proc", {4096, 1, 1}},
      {"/run", {4096, 10, 10}},       {"/mnt/my disk", {512, 8, 2}},
      {"/mnt/caf\xe9", {1024, 3, 1}}, {"/mnt/empty", {4096, 0, 0}},  // no blocks: nothing to report
      {"/mnt/caf\xe8", {1024, 5, 1}},  // "/mnt/gone": statvfs fails
  };
  HostStatsReader reader(proc.root(), proc.space_query());
  reader.refresh_file_systems();
  const auto& list = reader.file_systems();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].mount_point, "/");
  EXPECT_EQ(list[0].total_bytes, 4096u * 1000);
  EXPECT_EQ(list[0].available_bytes, 4096u * 250);
  EXPECT_EQ(list[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(list[1].total_bytes, 4096u);
  EXPECT_EQ(list[1].available_bytes, 1024u);
  EXPECT_EQ(list[2].mount_point, "/mnt/caf\xef\xbf\xbd");  // 0xE9 alone is not UTF-8
  EXPECT_EQ(list[2].total_bytes, 3072u);

  // Unmounted file systems disappear on the next refresh.
  proc.write("self/mounts", "/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n");
  reader.refresh_file_systems();
  ASSERT_EQ(reader.file_systems().size(), 1u);
  EXPECT_EQ(reader.file_systems()[0].mount_point, "/mnt/my disk");
}

TEST(HostStatsReader, MountFieldEscapes) {
  EXPECT_EQ(unescape_mount_field("/a\\040b\\011c\\012d\\134e"), "/a b\tc\nd\\e");
  EXPECT_EQ(unescape_mount_field("/x\\04"), "/x\\04");    // too short: kept as written
  EXPECT_EQ(unescape_mount_field("/x\\777"), "/x\\777");  // beyond one byte: kept
  EXPECT_EQ(unescape_mount_field("/x\\0400"), "/x 0");
}

TEST(HostStatsReader, PseudoFileSystems) {
  for (const char* type : {"proc", "sysfs", "tmpfs", "devtmpfs", "cgroup", "cgroup2", "devpts"})
    EXPECT_TRUE(is_pseudo_file_system(type)) << type;
  for (const char* type : {"ext4", "xfs", "btrfs", "overlay", "nfs4", "vfat"})
    EXPECT_FALSE(is_pseudo_file_system(type)) << type;
}

TEST(HostStatsReader, InterfacesFromNetDev) {
  ProcFixture proc;
  std::string dev(testing::kNetDevHeader);
  dev +=
      "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0 "
      "   0     0       0          0\n"
      "  eth0: 18446744073709551615 7 0 0 0 0 0 0 42 3 0 0 0 0 0 0\n"
      "wlp0s20f3: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
      "  bad0: 1 2 3\n";
  proc.write("net/dev", dev);
  HostStatsReader reader(proc.root(), proc.space_query());
  reader.refresh_interfaces();
  const auto& table = reader.interfaces();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "lo");
  EXPECT_EQ(table[0].received_bytes, 1000u);
  EXPECT_EQ(table[0].transmitted_bytes, 1000u);
  EXPECT_EQ(table[1].name, "eth0");
  EXPECT_EQ(table[1].received_bytes, UINT64_MAX);
  EXPECT_EQ(table[1].transmitted_bytes, 42u);
  EXPECT_EQ(table[2].name, "wlp0s20f3");
  EXPECT_EQ(table[2].transmitted_bytes, 6u);

  // A removed interface disappears on the next refresh.
  proc.write("net/dev", std::string(testing::kNetDevHeader) + "  eth0: 7 0 0 0 0 0 0 0 8 0\n");
  reader.refresh_interfaces();
  ASSERT_EQ(reader.interfaces().size(), 1u);
  EXPECT_EQ(reader.interfaces()[0].name, "eth0");
  EXPECT_EQ(reader.interfaces()[0].received_bytes, 7u);
}

TEST(HostStatsReader, BootTime) {
  ProcFixture proc;
  proc.write("stat", proc_stat("1 2 3 4 5 6 7 8 0 0", "1712345678"));
  HostStatsReader reader(proc.root(), proc.space_query());
  EXPECT_EQ(reader.boot_time_seconds(), std::optional<uint64_t>(1712345678));
  proc.write("stat", "cpu 1 2 3 4\n");
  EXPECT_EQ(reader.boot_time_seconds(), std::nullopt);
}

TEST(HostStatsReader, ReadsTheRealHost) {
  HostStatsReader reader;
  reader.refresh_cpu_usage();
  reader.refresh_memory();
  reader.refresh_file_systems();
  reader.refresh_interfaces();
  EXPECT_GE(reader.cpu_usage_percent(), 0.0f);
  EXPECT_LE(reader.cpu_usage_percent(), 100.0f);
  EXPECT_GT(reader.total_memory_bytes(), 0u);
  EXPECT_LE(reader.available_memory_bytes(), reader.total_memory_bytes());
  EXPECT_TRUE(reader.boot_time_seconds().has_value());
}

}  // namespace
}  // namespace tarn::host
