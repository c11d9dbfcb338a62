#include "tarn/host/host_stats.hpp"

#include <gtest/gtest.h>

#include "proc_fixture.hpp"

namespace tarn::host {
namespace {

using testing::mountinfo_line;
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
  proc.write("self/mountinfo",
             mountinfo_line("8:1", "/", "/", "ext4") +
                 mountinfo_line("0:22", "/", "/proc", "proc", "proc") +
                 mountinfo_line("0:21", "/", "/sys", "sysfs", "sysfs") +
                 mountinfo_line("0:25", "/", "/run", "tmpfs", "tmpfs") +
                 mountinfo_line("0:26", "/", "/sys/fs/cgroup", "cgroup2", "cgroup2") +
                 mountinfo_line("8:17", "/", "/mnt/my\\040disk", "xfs", "/dev/sdb1") +
                 mountinfo_line("8:33", "/", "/mnt/caf\\351", "vfat", "/dev/sdc1") +
                 // the same name once made valid UTF-8
                 mountinfo_line("8:81", "/", "/mnt/caf\\350", "vfat", "/dev/sdf1") +
                 mountinfo_line("8:49", "/", "/mnt/gone", "ext4", "/dev/sdd1") +
                 mountinfo_line("8:65", "/", "/mnt/empty", "ext4", "/dev/sde1") +
                 mountinfo_line("8:1", "/", "/", "ext4"));
  proc.spaces = {
      {"/", {4096, 1000, 250}},       {"/proc", {4096, 1, 1}},
      {"/run", {4096, 10, 10}},       {"/mnt/my disk", {512, 8, 2}},
      {"/mnt/caf\xe9", {1024, 3, 1}}, {"/mnt/empty", {4096, 0, 0}},  // no blocks: nothing to report
      {"/mnt/caf\xe8", {1024, 5, 1}},                                // "/mnt/gone": statvfs fails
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
  proc.write("self/mountinfo", mountinfo_line("8:17", "/", "/mnt/my\\040disk", "xfs"));
  reader.refresh_file_systems();
  ASSERT_EQ(reader.file_systems().size(), 1u);
  EXPECT_EQ(reader.file_systems()[0].mount_point, "/mnt/my disk");
}

// Which mounts of a mount table become disk rows, in order: the table of the service's own
// sandbox and others with bind mounts of subtrees, and lines that are not mountinfo lines.
struct MountTableCase {
  const char* name;
  std::string mountinfo;
  std::vector<std::string> rows;  // the mount points listed; every mount point has a size
};

class MountTable : public ::testing::TestWithParam<MountTableCase> {};

TEST_P(MountTable, ListsEachFileSystemOnce) {
  const MountTableCase& c = GetParam();
  ProcFixture proc;
  proc.write("self/mountinfo", c.mountinfo);
  HostStatsReader reader(proc.root(), [](const std::string&) {
    return std::optional<SpaceFigures>(SpaceFigures{4096, 100, 50});
  });
  reader.refresh_file_systems();
  std::vector<std::string> rows;
  for (const FileSystemSpace& fs : reader.file_systems())
    rows.push_back(fs.mount_point);
  EXPECT_EQ(rows, c.rows);
}

// PrivateTmp binds a folder of the root file system over /tmp and /var/tmp; ProtectHome binds
// /home and /root (read-only) over themselves.
const std::string kPrivateTmp = "/tmp/systemd-private-5f0c-tarn-collector.service-Qx2d";

INSTANTIATE_TEST_SUITE_P(
    HostStatsReader, MountTable,
    ::testing::Values(
        MountTableCase{
            "service_sandbox",
            mountinfo_line("8:1", "/", "/", "ext4") +
                mountinfo_line("8:17", "/", "/data", "xfs", "/dev/sdb1") +
                mountinfo_line("8:1", kPrivateTmp + "/tmp", "/tmp", "ext4") +
                mountinfo_line("8:1", "/var" + kPrivateTmp + "/tmp", "/var/tmp", "ext4") +
                mountinfo_line("8:1", "/home", "/home", "ext4") +
                mountinfo_line("8:1", "/root", "/root", "ext4") +
                mountinfo_line("0:5", "/", "/dev", "tmpfs", "tmpfs"),
            {"/", "/data"}},
        // A separate /home bound over itself: the same name twice, one row.
        MountTableCase{"home_of_its_own_bound_over_itself",
                       mountinfo_line("8:1", "/", "/", "ext4") +
                           mountinfo_line("8:2", "/", "/home", "ext4", "/dev/sda2") +
                           mountinfo_line("8:2", "/", "/home", "ext4", "/dev/sda2"),
                       {"/", "/home"}},
        // The subtree comes before the whole mount in the table: still left out.
        MountTableCase{"subtree_listed_before_the_whole",
                       mountinfo_line("8:17", "/www", "/srv/www", "xfs", "/dev/sdb1") +
                           mountinfo_line("8:1", "/", "/", "ext4") +
                           mountinfo_line("8:17", "/", "/data", "xfs", "/dev/sdb1"),
                       {"/", "/data"}},
        // Roots and mount points are escaped like mount points: a root with a space in it is
        // still a subtree, a mount point with one is unescaped.
        MountTableCase{"escaped_fields",
                       mountinfo_line("8:1", "/", "/", "ext4") +
                           mountinfo_line("8:17", "/", "/mnt/my\\040disk\\011\\134x", "xfs") +
                           mountinfo_line("8:17", "/a\\040b", "/mnt/a\\040b", "xfs") +
                           mountinfo_line("8:1", "/\\040", "/mnt/root-space", "ext4"),
                       {"/", "/mnt/my disk\t\\x"}},
        // btrfs subvolumes: the file system is mounted whole nowhere, so its first mount stands
        // for it and the others (another subvolume, the sandbox's binds) are left out.
        MountTableCase{"file_system_mounted_whole_nowhere",
                       mountinfo_line("0:30", "/@rootfs", "/", "btrfs", "/dev/nvme0n1p2") +
                           mountinfo_line("0:30", "/@home", "/home", "btrfs", "/dev/nvme0n1p2") +
                           mountinfo_line("0:30", "/@rootfs" + kPrivateTmp + "/tmp", "/tmp",
                                          "btrfs", "/dev/nvme0n1p2"),
                       {"/"}},
        // Optional fields: none, or several; only the "-" ends them.
        MountTableCase{"optional_fields",
                       "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "22 21 8:17 / /a rw shared:1 master:2 propagate_from:3 unbindable - xfs "
                       "/dev/sdb1 rw\n",
                       {"/", "/a"}},
        // Lines that are not mountinfo lines are skipped; the others are read.
        MountTableCase{"malformed_lines",
                       "/dev/sda1 / ext4 rw 0 0\n"           // a mounts line
                       "21 1 8:1 / /no-separator rw ext4\n"  // no "-"
                       "22 1 8:1 / /no-type rw -\n"          // nothing after "-"
                       "23 1 8:1 /\n"                        // cut short
                       "\n" +
                           mountinfo_line("8:17", "/", "/kept", "xfs"),
                       {"/kept"}}),
    [](const ::testing::TestParamInfo<MountTableCase>& info) { return info.param.name; });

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
