// The host-statistics reader: CPU usage, memory, mounted file systems, network interface
// counters, boot time and host name, read from /proc and statvfs.
//
// What it reads, under an injectable /proc root:
//   stat        the aggregate "cpu" line (CPU usage between two refreshes) and "btime"
//   meminfo     MemTotal and MemAvailable (MemFree on kernels without MemAvailable)
//   self/mountinfo  the mounted file systems; statvfs gives their sizes
//   net/dev     the interfaces with their cumulative received and transmitted bytes
//
// CPU usage is the busy share of all CPU time that passed between the previous refresh and this
// one, in percent: busy = user + nice + system + irq + softirq + steal, all = busy + idle +
// iowait (guest time is already counted in user and nice). The first refresh has no previous
// reading and gives the usage since boot; a refresh in which no CPU time passed gives 0.
//
// File systems whose type only exposes kernel state or memory (see `is_pseudo_file_system`) and
// file systems of zero size are left out; so is an entry whose statvfs fails, and a mount point
// already listed (the later mount shadows it, statvfs sees only one). A bind mount of a subtree
// (its root within its file system, mountinfo's fourth field, is not "/") is left out too, since
// the file system it shows is listed where it is mounted whole: the sandbox of the service
// (PrivateTmp, ProtectHome) adds such mounts for /tmp, /var/tmp, /home and /root. Only where a
// file system is mounted nowhere whole (a btrfs subvolume, say) does its first mount stand for
// it. Every refresh rebuilds the
// file-system list and the interface table, so vanished entries disappear; a file that cannot be
// read gives an empty list (or zero figures) rather than stale ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::host {

inline constexpr std::string_view kProcRoot = "/proc";

struct FileSystemSpace {
  std::string mount_point;  // text: invalid UTF-8 of the mount point replaced by U+FFFD
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;  // space available to unprivileged users
};

struct InterfaceCounters {
  std::string name;
  uint64_t received_bytes = 0;
  uint64_t transmitted_bytes = 0;
};

// Sizes of the file system mounted at a path, as statvfs gives them.
struct SpaceFigures {
  uint64_t block_size = 0;        // f_frsize
  uint64_t blocks = 0;            // f_blocks
  uint64_t available_blocks = 0;  // f_bavail
};
// Returns the sizes for a mount point given as the operating system's bytes, or nothing when
// they cannot be had. The default calls statvfs.
using SpaceQuery = std::function<std::optional<SpaceFigures>(const std::string& mount_point)>;
std::optional<SpaceFigures> query_statvfs(const std::string& mount_point);

// True for file-system types that hold no disk space of their own: proc, sysfs, tmpfs, devtmpfs,
// cgroup, cgroup2, devpts, mqueue, ... (overlay and squashfs are kept: they report real disks).
bool is_pseudo_file_system(std::string_view type);

// A path field as /proc/self/mountinfo (and /proc/self/mounts) writes it, with its \ooo octal
// escapes (\040 space, \011 tab, \012 newline, \134 backslash) turned back into bytes.
std::string unescape_mount_field(std::string_view field);

// This process, as the standard process_* figures of a Prometheus scrape count it.
struct ProcessFigures {
  double cpu_seconds = 0;                    // user and system time of all its threads
  uint64_t resident_bytes = 0;               // resident set size
  uint64_t virtual_bytes = 0;                // virtual memory size
  uint64_t open_fds = 0;                     // open file descriptors
  std::optional<uint64_t> max_fds;           // the soft limit of open files; nothing when unlimited
  std::optional<double> start_time_seconds;  // when it started, seconds since the Unix epoch
};

class HostStatsReader {
 public:
  explicit HostStatsReader(std::string proc_root = std::string(kProcRoot),
                           SpaceQuery space_query = query_statvfs);

  void refresh_cpu_usage();
  void refresh_memory();
  void refresh_file_systems();
  void refresh_interfaces();

  // Busy share of CPU time over all CPUs since the previous refresh, 0 to 100.
  float cpu_usage_percent() const { return cpu_usage_percent_; }
  uint64_t total_memory_bytes() const { return total_memory_bytes_; }
  uint64_t available_memory_bytes() const { return available_memory_bytes_; }
  // In the order of the mount table.
  const std::vector<FileSystemSpace>& file_systems() const { return file_systems_; }
  // In the order of the kernel's interface table.
  const std::vector<InterfaceCounters>& interfaces() const { return interfaces_; }

  // Boot time in seconds since the Unix epoch, or nothing when it cannot be read.
  std::optional<uint64_t> boot_time_seconds() const;
  // This process: self/stat (CPU time, memory, start), self/fd (counted) and self/limits; nothing
  // when self/stat cannot be read. The start time needs stat's btime too.
  std::optional<ProcessFigures> process_figures() const;
  // The host name, when there is one (invalid UTF-8 replaced by U+FFFD).
  static std::optional<std::string> host_name();

 private:
  std::string path(std::string_view relative) const;

  std::string proc_root_;
  SpaceQuery space_query_;
  uint64_t previous_cpu_busy_ = 0;
  uint64_t previous_cpu_total_ = 0;
  float cpu_usage_percent_ = 0;
  uint64_t total_memory_bytes_ = 0;
  uint64_t available_memory_bytes_ = 0;
  std::vector<FileSystemSpace> file_systems_;
  std::vector<InterfaceCounters> interfaces_;
};

}  // namespace tarn::host
