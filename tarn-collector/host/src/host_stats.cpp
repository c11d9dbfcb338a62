/*
 * Reads CPU, memory, file system, interface and process figures from the text files under a proc
 * root. A file is read whole, cut into lines and fields as views into its text, and the numbers
 * are parsed strictly, so a malformed line is skipped rather than half read. Each refresh method
 * first resets its own results, so a file that cannot be read yields zeros or an empty list
 * instead of stale values. CPU usage alone depends on the previous call, because it is computed
 * from the growth of cumulative counters. Names are turned into valid UTF-8 before they are
 * reported.
 */
#include "tarn/host/host_stats.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::host {
namespace {

// The statistics files are small; a file beyond this size is treated as unreadable.
constexpr size_t kMaxStatisticsFileBytes = 16 * 1024 * 1024;

std::optional<std::string> read_statistics_file(const std::string& path) {
  // One byte beyond the limit is requested so that a file of exactly the limit, which is accepted,
  // can be told from a longer one, which is refused rather than cut off.
  Result<std::string> text = read_file_prefix(path, kMaxStatisticsFileBytes + 1);
  if (!text || text->size() > kMaxStatisticsFileBytes)
    return std::nullopt;
  return std::move(*text);
}

// Calls `visit` with every line of `text` (without its line feed).
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A last line without a line feed is still visited, and empty lines are visited as empty views.
  // The visitor cannot end the loop, so visitors that want only the first match have to check for
  // it themselves.
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    visit(text.substr(0, newline));
    // With no line feed left, `newline + 1` would wrap to 0 and the loop would never end; the
    // whole rest is removed instead.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
}

bool is_field_separator(char c) {
  return c == ' ' || c == '\t';
}

// The fields of `line` separated by runs of spaces and tabs.
std::vector<std::string_view> split_fields(std::string_view line) {
  // The fields point into `line`, so the text behind it has to outlive them.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_field_separator(line[i]))
      ++i;
    const size_t start = i;
    while (i < line.size() && !is_field_separator(line[i]))
      ++i;
    // After trailing separators nothing is left to take, and no empty field is added.
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits: "12kB", "-1", "" and an overflowing number all
  // give nullopt.
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t saturating_subtract(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// Cumulative clock ticks as the kernel counts them; only the difference between two readings says
// anything about current load.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The aggregate "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal ...
std::optional<CpuTimes> parse_cpu_line(std::string_view stat_text) {
  std::optional<CpuTimes> times;
  for_each_line(stat_text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = split_fields(line);
    // The exact match on "cpu" leaves out the per-core lines such as "cpu0". Five fields are the
    // label and the four figures up to idle; once a line has been parsed, later ones are ignored.
    if (times || fields.size() < 5 || fields[0] != "cpu")
      return;
    std::array<uint64_t, 8> values{};  // fields a kernel does not write count as 0
    for (size_t i = 0; i < values.size() && i + 1 < fields.size(); ++i) {
      const std::optional<uint64_t> value = parse_unsigned(fields[i + 1]);
      // One unreadable figure discards the line as a whole, so a partial sum is never returned.
      if (!value)
        return;
      values[i] = *value;
    }
    CpuTimes result;
    // Indexes 3 and 4, idle and iowait, count as not busy. The guest figures that follow steal are
    // not read, because the kernel already includes them in user and nice. For "cpu 10 0 5 80 5"
    // busy is 15 and total is 100.
    for (size_t i : {0, 1, 2, 5, 6, 7})  // user nice system irq softirq steal
      result.busy = saturating_add(result.busy, values[i]);
    result.total = saturating_add(result.busy, saturating_add(values[3], values[4]));
    times = result;
  });
  return times;
}

}  // namespace

std::optional<SpaceFigures> query_statvfs(const std::string& mount_point) {
  struct statvfs figures {};
  if (::statvfs(mount_point.c_str(), &figures) != 0)
    return std::nullopt;
  // Block counts are in units of f_frsize, not f_bsize. f_bavail is the space open to unprivileged
  // users, which leaves out blocks reserved for root.
  return SpaceFigures{figures.f_frsize, figures.f_blocks, figures.f_bavail};
}

bool is_pseudo_file_system(std::string_view type) {
  // Types are compared as whole names, so a FUSE type that is not listed here, such as
  // "fuse.sshfs", is still reported.
  static constexpr std::string_view kPseudo[] = {
      "autofs",     "binfmt_misc", "bpf",        "cgroup",     "cgroup2",   "configfs",
      "debugfs",    "devpts",      "devtmpfs",   "efivarfs",   "fusectl",   "fuse.gvfsd-fuse",
      "fuse.lxcfs", "fuse.portal", "hugetlbfs",  "mqueue",     "nsfs",      "proc",
      "pstore",     "ramfs",       "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
      "tmpfs",      "tracefs"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

std::string unescape_mount_field(std::string_view field) {
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string bytes;
  bytes.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The kernel writes a space, tab, line feed or backslash in a mount path as a backslash and
    // three octal digits. A first digit of at most 3 keeps the value within one byte (\377 is
    // 255); anything that does not fit the pattern is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3]) && field[i + 1] <= '3') {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space. Decoded bytes are not looked at
      // again, so "\134040" becomes a backslash followed by "040".
      bytes.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0')));
      i += 3;
    } else {
      bytes.push_back(field[i]);
    }
  }
  return bytes;
}

HostStatsReader::HostStatsReader(std::string proc_root, SpaceQuery space_query)
    : proc_root_(std::move(proc_root)), space_query_(std::move(space_query)) {}

std::string HostStatsReader::path(std::string_view relative) const {
  std::string full = proc_root_;
  full += '/';
  full += relative;
  return full;
}

void HostStatsReader::refresh_cpu_usage() {
  // Usage reads as 0 when the file cannot be read. The previous counters are then kept, so the
  // next successful call covers the longer interval.
  cpu_usage_percent_ = 0;
  const std::optional<std::string> text = read_statistics_file(path("stat"));
  const std::optional<CpuTimes> times = text ? parse_cpu_line(*text) : std::nullopt;
  if (!times)
    return;
  // A counter that went backwards counts as no growth instead of wrapping to a huge difference.
  const uint64_t busy = saturating_subtract(times->busy, previous_cpu_busy_);
  const uint64_t total = saturating_subtract(times->total, previous_cpu_total_);
  // Stored before the early return below, so each parsed reading becomes the base of the next one.
  previous_cpu_busy_ = times->busy;
  previous_cpu_total_ = times->total;
  // No tick has passed since the previous reading; dividing would give NaN.
  if (total == 0)
    return;
  const double percent = 100.0 * static_cast<double>(busy) / static_cast<double>(total);
  // The kernel's iowait figure can decrease, which makes total grow less than busy. With busy up
  // 50 and iowait down 10, total grows by 40 and the ratio is 125 percent, reported as 100.
  cpu_usage_percent_ = static_cast<float>(std::min(percent, 100.0));
}

void HostStatsReader::refresh_memory() {
  total_memory_bytes_ = 0;
  available_memory_bytes_ = 0;
  const std::optional<std::string> text = read_statistics_file(path("meminfo"));
  if (!text)
    return;
  std::optional<uint64_t> total, available, free;
  for_each_line(*text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 2)
      return;
    std::optional<uint64_t> value = parse_unsigned(fields[1]);
    if (!value)
      return;
    // The kernel's "kB" here means 1024 bytes, so "MemTotal: 16 kB" gives 16384. A figure without
    // the unit is taken as it stands.
    if (fields.size() >= 3 && fields[2] == "kB")
      value = saturating_multiply(*value, 1024);
    if (fields[0] == "MemTotal:")
      total = value;
    else if (fields[0] == "MemAvailable:")
      available = value;
    else if (fields[0] == "MemFree:")
      free = value;
  });
  total_memory_bytes_ = total.value_or(0);
  // Older kernels do not write MemAvailable, and MemFree then stands in for it. A MemAvailable of
  // 0 is a real figure and does not trigger the fallback.
  available_memory_bytes_ = available ? *available : free.value_or(0);
}

namespace {

// One line of /proc/self/mountinfo: "mount-id parent-id major:minor root mount-point options
// [optional fields...] - type source super-options". Views into the table's text.
struct MountEntry {
  std::string_view device;  // major:minor
  std::string_view root;    // the mount's root within its file system, escaped
  std::string_view mount_point;
  std::string_view type;
};

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  constexpr size_t kOptionalFieldsAt = 6;
  if (fields.size() <= kOptionalFieldsAt)
    return std::nullopt;
  // The number of optional fields varies, so the type can only be found relative to the "-"
  // separator. The search starts behind the six fixed fields. In "25 1 8:2 / /data rw shared:1 -
  // ext4 /dev/sda2 rw" the separator is field 7 and the type, "ext4", is field 8.
  const auto separator = std::find(fields.begin() + kOptionalFieldsAt, fields.end(), "-");
  if (separator == fields.end() || separator + 1 == fields.end())
    return std::nullopt;
  return MountEntry{fields[2], fields[3], fields[4], *(separator + 1)};
}

}  // namespace

void HostStatsReader::refresh_file_systems() {
  file_systems_.clear();
  const std::optional<std::string> text = read_statistics_file(path("self/mountinfo"));
  if (!text)
    return;
  // Two passes over the table: the devices mounted whole somewhere, then the rows in order.
  std::unordered_set<std::string_view> mounted_whole;
  // This pass has to finish first, because a bind mount of a subtree may stand in the table before
  // the whole mount of the same device.
  for_each_line(*text, [&](std::string_view line) {
    const std::optional<MountEntry> entry = parse_mountinfo_line(line);
    if (entry && entry->root == "/")
      mounted_whole.insert(entry->device);
  });
  // Owns its strings, since the names come from temporaries; the device sets can hold views
  // because `text` lives until the method returns.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string_view> listed_devices;
  // A device mounted only by subtrees, as is common in containers, is represented by its first
  // subtree that yields a row: with 8:1 mounted from /a at /x and from /b at /y, only /x is
  // listed. Whole mounts are not reduced this way, so a device mounted whole at two places gives
  // two rows.
  for_each_line(*text, [&](std::string_view line) {
    const std::optional<MountEntry> entry = parse_mountinfo_line(line);
    if (!entry || is_pseudo_file_system(entry->type))
      return;
    // A bind mount of a subtree shows a file system listed where it is mounted whole.
    if (entry->root != "/" &&
        (mounted_whole.contains(entry->device) || listed_devices.contains(entry->device)))
      return;
    // The space query needs the path's exact bytes, while the reported name has to be valid UTF-8,
    // so both forms are kept.
    const std::string mount_point = unescape_mount_field(entry->mount_point);
    // One row per reported name: two mount points that differ only in bytes that are not UTF-8
    // read the same once made valid, and the first of them is kept.
    std::string name = utf8_lossy(mount_point);
    if (seen.contains(name))
      return;
    const std::optional<SpaceFigures> space = space_query_(mount_point);
    // File systems without blocks have no space to report. Nothing is recorded for a mount skipped
    // here, so a later entry with the same name can still be listed.
    if (!space || space->blocks == 0)
      return;
    // Must come before the row is built, which moves `name` away.
    seen.insert(name);
    listed_devices.insert(entry->device);
    file_systems_.push_back(
        FileSystemSpace{std::move(name), saturating_multiply(space->blocks, space->block_size),
                        saturating_multiply(space->available_blocks, space->block_size)});
  });
}

void HostStatsReader::refresh_interfaces() {
  interfaces_.clear();
  const std::optional<std::string> text = read_statistics_file(path("net/dev"));
  if (!text)
    return;
  for_each_line(*text, [&](std::string_view line) {
    // "  eth0: rx_bytes rx_packets ... (8 receive figures) tx_bytes ..."; the two header lines
    // have no colon.
    const size_t colon = line.find(':');
    // Splitting at the colon first matters because the kernel may print the first figure directly
    // behind it, as in "eth0:1234".
    if (colon == std::string_view::npos)
      return;
    const std::vector<std::string_view> name = split_fields(line.substr(0, colon));
    const std::vector<std::string_view> figures = split_fields(line.substr(colon + 1));
    // Nine figures are the least that reach index 8, the transmitted bytes, which follow the eight
    // receive figures.
    if (name.size() != 1 || figures.size() < 9)
      return;
    const std::optional<uint64_t> received = parse_unsigned(figures[0]);
    const std::optional<uint64_t> transmitted = parse_unsigned(figures[8]);
    if (!received || !transmitted)
      return;
    interfaces_.push_back(InterfaceCounters{utf8_lossy(name[0]), *received, *transmitted});
  });
}

std::optional<uint64_t> HostStatsReader::boot_time_seconds() const {
  // Reads the file on its own and leaves the CPU counters alone, so a call between two CPU
  // refreshes does not shorten their interval.
  const std::optional<std::string> text = read_statistics_file(path("stat"));
  if (!text)
    return std::nullopt;
  std::optional<uint64_t> boot_time;
  for_each_line(*text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = split_fields(line);
    if (!boot_time && fields.size() == 2 && fields[0] == "btime")
      boot_time = parse_unsigned(fields[1]);
  });
  return boot_time;
}

std::optional<ProcessFigures> HostStatsReader::process_figures() const {
  const std::optional<std::string> stat = read_statistics_file(path("self/stat"));
  // The fields after the command name, which is in parentheses and may hold any byte.
  const size_t name_end = stat ? stat->rfind(')') : std::string::npos;
  // Also covers a file that could not be read.
  if (name_end == std::string::npos)
    return std::nullopt;
  const std::vector<std::string_view> fields =
      split_fields(std::string_view(*stat).substr(name_end + 1));
  // From the state (the third field of the line): utime 14, stime 15, starttime 22, vsize 23,
  // rss 24.
  constexpr size_t kFirst = 3;
  // Takes the field numbers of the proc manual: field(14) reads fields[11]. Numbers below 3 would
  // wrap around; a field beyond the end gives nullopt.
  const auto field = [&](size_t number) {
    return number - kFirst < fields.size() ? parse_unsigned(fields[number - kFirst]) : std::nullopt;
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // These figures are required together, and one missing figure voids the result. sysconf reports
  // failure as -1, which must not reach the divisions and multiplications below.
  if (!utime || !stime || !start || !vsize || !rss || ticks <= 0 || page <= 0)
    return std::nullopt;

  ProcessFigures figures;
  const auto per_second = static_cast<double>(ticks);
  // With 100 ticks per second, a utime of 250 and a stime of 50 give 3.0 seconds.
  figures.cpu_seconds = static_cast<double>(saturating_add(*utime, *stime)) / per_second;
  figures.virtual_bytes = *vsize;
  // The kernel gives rss in pages but vsize in bytes, so only rss is scaled.
  figures.resident_bytes = saturating_multiply(*rss, static_cast<uint64_t>(page));
  // The process's start is counted in ticks since boot, so it needs the boot time to become a Unix
  // time. Without one the field keeps its initial value and the other figures are still returned.
  if (const std::optional<uint64_t> boot = boot_time_seconds())
    figures.start_time_seconds =
        static_cast<double>(*boot) + static_cast<double>(*start) / per_second;

  if (DIR* fds = ::opendir(path("self/fd").c_str())) {
    // Each entry of the directory is one open descriptor, apart from "." and "..".
    while (const dirent* entry = ::readdir(fds)) {
      const std::string_view name = entry->d_name;
      figures.open_fds += name == "." || name == ".." ? 0 : 1;
    }
    ::closedir(fds);
  }
  if (const std::optional<std::string> limits = read_statistics_file(path("self/limits"))) {
    for_each_line(*limits, [&](std::string_view line) {
      // "Max open files            1024                 1048576              files"
      const std::vector<std::string_view> words = split_fields(line);
      // The fourth word is the soft limit, the one in force; the hard limit follows it. The word
      // "unlimited" does not parse and leaves no figure.
      if (words.size() >= 4 && words[0] == "Max" && words[1] == "open" && words[2] == "files")
        figures.max_fds = parse_unsigned(words[3]);
    });
  }
  return figures;
}

std::optional<std::string> HostStatsReader::host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
    return std::nullopt;
  const std::string_view name(buffer.data());  // the buffer's last byte stays 0
  // An empty name is treated like a failed call, so a caller has one case to handle.
  if (name.empty())
    return std::nullopt;
  return utf8_lossy(name);
}

}  // namespace tarn::host
