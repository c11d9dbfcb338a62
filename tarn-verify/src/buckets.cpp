// Finding the buckets below a store's root or a tenant's folder. Every folder is opened relative
// to its parent with O_NOFOLLOW, and entries are typed with fstatat without following links, so
// that a link never leads the search out of the folder given.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarn/record_kind.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/verify/buckets.hpp"

namespace tarn::verify {
namespace {

UniqueFd open_folder(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_folder(int parent, const char* name) {
  struct stat st {};
  return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The names in the folder `fd`, sorted bytewise; nothing when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int fd) {
  // fdopendir takes the descriptor it is given: list a duplicate (which shares the offset: start
  // from the beginning).
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(stream);
  if (!complete)
    return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the folder `fd` holds a record kind's key prefix as folders.
bool holds_key_prefix(int fd) {
  for (const RecordKind& kind : kRecordKinds) {
    const std::string_view prefix = kind.key_prefix;
    const size_t slash = prefix.find('/');
    const std::string first(prefix.substr(0, slash));
    const std::string second(prefix.substr(slash + 1));
    const UniqueFd top = open_folder(fd, first.c_str());
    if (top && is_folder(top.get(), second.c_str()))
      return true;
  }
  return false;
}

std::string joined(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

// Sorts the entries of the folder `fd` (at `path`, relative) into buckets and others; the
// folders that are no buckets are looked into while `levels` remain.
void search_folder(int fd, const std::string& path, int levels, BucketSearch& search) {
  const auto names = names_in(fd);
  if (!names) {
    search.others.push_back(path);
    return;
  }
  for (const std::string& name : *names) {
    const std::string entry = joined(path, name);
    const UniqueFd child = is_folder(fd, name.c_str()) ? open_folder(fd, name.c_str()) : UniqueFd();
    if (!child) {
      search.others.push_back(entry);
    } else if (holds_key_prefix(child.get())) {
      search.buckets.push_back(entry);
    } else if (levels > 1) {
      search_folder(child.get(), entry, levels - 1, search);
    } else {
      search.others.push_back(entry);
    }
  }
}

}  // namespace

Result<BucketSearch> find_buckets(const std::filesystem::path& directory) {
  const UniqueFd top = open_folder(AT_FDCWD, directory.c_str());
  if (!top)
    return unexpected(os_error("cannot open the directory", errno));
  BucketSearch search;
  if (holds_key_prefix(top.get())) {
    search.is_bucket = true;
    return search;
  }
  // Tenant folders, then their bucket folders.
  search_folder(top.get(), "", 2, search);
  return search;
}

bool all_verified(const std::vector<BucketReport>& buckets) {
  return !buckets.empty() && std::all_of(buckets.begin(), buckets.end(), [](const BucketReport& b) {
    return b.report && b.report->verified();
  });
}

}  // namespace tarn::verify
