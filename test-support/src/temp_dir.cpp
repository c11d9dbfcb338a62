/*
 * Gives tests a temporary directory and environment changes whose destructors undo them, plus
 * whole-file reading and writing. TempDir owns its directory through path_, and an empty path_
 * means it owns nothing. Its write method hands the work to write_file and turns an error into an
 * abort, while direct callers of write_file and read_file get the error back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "tarn/testing.hpp"

namespace tarn::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the root.
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/tarn-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp(%s) failed: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it keeps two objects from removing the
  // same directory.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-move would delete the directory it is meant to keep.
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TempDir::write(const std::filesystem::path& name, std::string_view content,
                           mode_t mode) const {
  const std::filesystem::path file = path_ / name;
  if (auto written = write_file(file, content, mode); !written) {
    std::fprintf(stderr, "TempDir: cannot write %s: %s\n", file.c_str(),
                 written.error().text().c_str());
    std::abort();
  }
  return file.string();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. A variable set to "" is
  // stored as "", distinct from an unset one.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr)
    previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("cannot create file");
  // open applies the umask and ignores its mode for an existing file; fchmod does neither, so 0644
  // stays 0644 under umask 077.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    return fail("cannot set the file's mode");
  }
  std::size_t done = 0;
  // write may take only part: after 4096 of 10000 bytes, the next call starts at offset 4096.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ::close(fd);
      return fail("cannot write file");
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0)
    return fail("cannot close file");
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail("cannot open file");
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ::close(fd);
      return fail("cannot read file");
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace tarn::testing
