/*
 * Stores objects as files under root, tenant, bucket and key. Reads and writes walk there one
 * directory at a time by descriptor, which refuses symbolic links below the root. A write fills a
 * temporary file beside the target, syncs it, renames it over the name and syncs the directory, so
 * a reader finds the old object or the new one, not a part of one. Writes do not check names
 * themselves and need ones that check_object_ref accepts; reads and listings check their own.
 */
#include "object_files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <grpcpp/support/status.h>

#include "tarn/hex.hpp"
#include "tarn/unique_fd.hpp"

namespace drevon::devstore::detail {
namespace {

using tarn::UniqueFd;

// Common file systems allow at most 255 bytes in one file name, and each segment becomes one.
constexpr std::size_t kMaxSegmentBytes = 255;
constexpr std::size_t kMaxKeyBytes = 1024;

tarn::Unexpected<tarn::Error> invalid(std::string message) {
  return tarn::unexpected(
      tarn::Error::store_status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message)));
}

tarn::Unexpected<tarn::Error> internal(std::string message) {
  return tarn::unexpected(
      tarn::Error::store_status(grpc::StatusCode::INTERNAL, std::move(message)));
}

// Why `segment` cannot be a path segment, or empty when it can.
std::string_view segment_fault(std::string_view segment) {
  if (segment.empty())
    return "is empty or has an empty segment";
  if (segment == "." || segment == "..")
    return "has a '.' or '..' segment";
  if (segment.size() > kMaxSegmentBytes)
    return "has a segment longer than 255 bytes";
  // The system calls take C strings, so "a\0b" would otherwise name the file "a".
  if (segment.find('\0') != std::string_view::npos)
    return "holds a NUL byte";
  if (segment.find('\\') != std::string_view::npos)
    return "holds a backslash";
  // Such an object would be left out of list and could meet a temporary file of a running write.
  if (segment.starts_with(kTempPrefix))
    return "uses the store's temporary-file prefix";
  return {};
}

// Empty segments are kept so that segment_fault can refuse them: "a//b" gives "a", "" and "b", and
// an empty key gives one empty segment. The result is therefore never empty, which object_dir
// relies on for back().
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(key.substr(start));
      return segments;
    }
    segments.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
}

// The errors that an existing entry of the wrong kind causes. With an object "a" in place, writing
// "a/b" fails with ENOTDIR; with "a/b" in place, renaming onto "a" fails with EISDIR.
bool is_conflict(int error) {
  return error == ENOTDIR || error == EISDIR || error == ELOOP || error == EEXIST;
}

// error is passed by value because building the message or status may change errno.
tarn::Unexpected<tarn::Error> path_error(int error, std::string message) {
  if (is_conflict(error))
    return tarn::unexpected(tarn::Error::store_status(
        grpc::StatusCode::FAILED_PRECONDITION, "object path collides with an existing entry"));
  return internal(std::move(message));
}

int fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Opens the directory `name` below `parent`, creating it (0700, made durable in the parent when
// `durable`) when `create` is set. Symbolic links are never followed.
tarn::Result<UniqueFd> open_dir(int parent, std::string_view name, bool create, bool durable) {
  // A string_view need not end in a NUL, which the system calls need.
  std::string n(name);
  bool created = false;
  if (create) {
    // Creating without looking first leaves no gap for a concurrent writer. EEXIST does not yet
    // mean a directory: openat below refuses a file or a link under that name.
    if (::mkdirat(parent, n.c_str(), 0700) == 0)
      created = true;
    else if (errno != EEXIST)
      return path_error(errno, "cannot create directory");
  }
  UniqueFd fd(::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return path_error(errno, "cannot open directory");
  // A new directory's entry lives in its parent; unless that is synced, a crash could lose the
  // directory with the objects in it.
  if (created && durable && fsync_retrying(parent) != 0)
    return internal("cannot sync directory");
  return fd;
}

// The directory holding the object, and the object's file name.
tarn::Result<std::pair<UniqueFd, std::string>> object_dir(int root_fd, std::string_view tenant,
                                                          std::string_view bucket,
                                                          std::string_view key, bool create,
                                                          bool durable) {
  // For tenant "t", bucket "b" and key "x/y/z" the walk opens t, b, x and y, each below the one
  // before, and returns y's descriptor with the name "z".
  std::vector<std::string_view> path{tenant, bucket};
  std::vector<std::string_view> key_segments = split_key(key);
  std::string file(key_segments.back());
  key_segments.pop_back();
  path.insert(path.end(), key_segments.begin(), key_segments.end());

  auto dir = open_dir(root_fd, path.front(), create, durable);
  if (!dir)
    return tarn::unexpected(std::move(dir).error());
  UniqueFd current = std::move(*dir);
  for (std::size_t i = 1; i < path.size(); ++i) {
    auto next = open_dir(current.get(), path[i], create, durable);
    if (!next)
      return tarn::unexpected(std::move(next).error());
    current = std::move(*next);
  }
  return std::pair<UniqueFd, std::string>(std::move(current), std::move(file));
}

// The name does not depend on the key, so a key segment of full length still gets a temporary name
// that fits. Random bytes keep concurrent writers of one object apart.
tarn::Result<std::string> temp_name() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1)
    return internal("cannot draw random bytes");
  return std::string(kTempPrefix) +
         tarn::hex_text(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

}  // namespace

tarn::Result<void> check_object_ref(std::string_view tenant, std::string_view bucket,
                                    std::string_view key) {
  struct Part {
    const char* what;
    std::string_view value;
  };
  for (Part part : {Part{"tenant", tenant}, Part{"bucket", bucket}}) {
    // segment_fault does not look for a slash, since key segments have been split at it. A tenant
    // or bucket is one directory and must not hold one.
    if (part.value.find('/') != std::string_view::npos)
      return invalid(std::string(part.what) + " holds a '/'");
    if (std::string_view fault = segment_fault(part.value); !fault.empty())
      return invalid(std::string(part.what) + " " + std::string(fault));
  }
  if (key.size() > kMaxKeyBytes)
    return invalid("key is longer than 1024 bytes");
  for (std::string_view segment : split_key(key)) {
    if (std::string_view fault = segment_fault(segment); !fault.empty())
      return invalid("key " + std::string(fault));
  }
  return tarn::ok();
}

// Creates just the last directory of root, so its parents must exist. Unlike the directories below
// it, root itself may be a symbolic link. The returned object owns the descriptor.
tarn::Result<ObjectFiles> ObjectFiles::open(const std::filesystem::path& root, bool durable) {
  if (root.empty())
    return tarn::fail("store root directory is not set");
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return tarn::fail("cannot create store root directory");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return tarn::fail("cannot open store root directory");
  return ObjectFiles(root, fd, durable);
}

ObjectFiles::~ObjectFiles() {
  if (root_fd_ >= 0)
    ::close(root_fd_);
}

ObjectFiles::ObjectFiles(ObjectFiles&& other) noexcept
    : root_(std::move(other.root_)),
      root_fd_(std::exchange(other.root_fd_, -1)),
      durable_(other.durable_) {}

tarn::Result<void> ObjectFiles::write(std::string_view tenant, std::string_view bucket,
                                      std::string_view key, std::string_view bytes) const {
  // One object gives one result, so front() exists.
  return std::move(write_all({ObjectData{tenant, bucket, key, bytes}}).front());
}

// Gives one result per object, in the order of objects; one object's failure does not stop the
// others. A key given twice is renamed in order, so the later one stays if both succeed.
std::vector<tarn::Result<void>> ObjectFiles::write_all(
    const std::vector<ObjectData>& objects) const {
  std::vector<tarn::Result<void>> results(objects.size(), tarn::ok());
  // Writing a batch's files first and syncing them afterwards lets the file system commit them
  // together; the batch size bounds the descriptors held open.
  constexpr std::size_t kBatch = 64;
  // With 130 objects the batches are 0 to 63, 64 to 127 and 128 to 129. Each staged object holds a
  // directory and a file, so a full batch keeps up to 128 descriptors.
  for (std::size_t first = 0; first < objects.size(); first += kBatch) {
    struct Staged {
      std::size_t index;
      UniqueFd dir;
      std::string name;
      std::string temp;
      UniqueFd file;
      bool failed = false;
    };
    std::vector<Staged> staged;
    const std::size_t last = std::min(objects.size(), first + kBatch);
    // Removes the temporary file, records the error and makes the later steps pass over the
    // object. It may be used only until the rename has succeeded.
    auto fail = [&](Staged& s, tarn::Unexpected<tarn::Error> error) {
      ::unlinkat(s.dir.get(), s.temp.c_str(), 0);
      results[s.index] = std::move(error);
      s.failed = true;
    };

    // 1. Each object into a new temporary file in its own directory.
    for (std::size_t i = first; i < last; ++i) {
      const ObjectData& object = objects[i];
      auto location =
          object_dir(root_fd_, object.tenant, object.bucket, object.key, true, durable_);
      if (!location) {
        results[i] = tarn::unexpected(std::move(location).error());
        continue;
      }
      auto temp = temp_name();
      if (!temp) {
        results[i] = tarn::unexpected(std::move(temp).error());
        continue;
      }
      Staged s{i, std::move(location->first), std::move(location->second), std::move(*temp), {}};
      // O_EXCL makes a clash of names an error instead of writing into another writer's file.
      s.file = UniqueFd(::openat(s.dir.get(), s.temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!s.file) {
        results[i] = internal("cannot create temporary file");
        continue;
      }
      std::size_t done = 0;
      // write may take fewer bytes than asked, so the loop goes on from done; an empty object
      // skips it and leaves an empty file.
      while (done < object.bytes.size()) {
        ssize_t n = ::write(s.file.get(), object.bytes.data() + done, object.bytes.size() - done);
        if (n < 0) {
          if (errno == EINTR)
            continue;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      // Staged even after a short write, because fail needs the directory and temporary name to
      // clean up.
      staged.push_back(std::move(s));
      if (done < object.bytes.size())
        fail(staged.back(), internal("cannot write object"));
    }

    // 2. Their bytes onto the disk.
    for (Staged& s : staged) {
      if (s.failed)
        continue;
      // The contents must reach the disk before the rename, or a crash could leave the final name
      // on missing data. close is checked because it can report a late write error.
      if (durable_ && fsync_retrying(s.file.get()) != 0)
        fail(s, internal("cannot sync object"));
      else if (!s.file.close())
        fail(s, internal("cannot close object"));
    }

    // 3. Into place.
    for (Staged& s : staged) {
      if (s.failed)
        continue;
      // Within one directory the rename replaces an old object in one step. If a batch holds both
      // "a" and "a/b", step 1 has made the directory a, and "a" fails here with
      // FAILED_PRECONDITION.
      if (::renameat(s.dir.get(), s.temp.c_str(), s.dir.get(), s.name.c_str()) != 0)
        fail(s, path_error(errno, "cannot rename object into place"));
    }

    // 4. The renames onto the disk: each directory once.
    std::vector<std::pair<std::pair<dev_t, ino_t>, bool>> synced;  // directory, sync succeeded
    for (Staged& s : staged) {
      if (s.failed)
        continue;
      struct stat st {};
      if (::fstat(s.dir.get(), &st) != 0) {
        results[s.index] = internal("cannot sync object directory");
        continue;
      }
      // Objects in one directory hold different descriptors to it, so device and inode tell
      // whether it is the same. The descriptors stay open for the batch, which keeps an inode
      // number from being reused.
      const auto id = std::make_pair(st.st_dev, st.st_ino);
      auto known = std::find_if(synced.begin(), synced.end(),
                                [&](const auto& entry) { return entry.first == id; });
      if (known == synced.end()) {
        synced.emplace_back(id, !durable_ || fsync_retrying(s.dir.get()) == 0);
        known = std::prev(synced.end());
      }
      // A failed sync counts for each object in that directory. Their files are already in place,
      // so an error here does not mean that the old content remains.
      if (!known->second)
        results[s.index] = internal("cannot sync object directory");
    }
  }
  return results;
}

// Any failure gives nullopt, so a bad name, a missing object and a read error look alike to the
// caller.
std::optional<std::string> ObjectFiles::read(std::string_view tenant, std::string_view bucket,
                                             std::string_view key) const {
  if (!check_object_ref(tenant, bucket, key))
    return std::nullopt;
  auto location = object_dir(root_fd_, tenant, bucket, key, /*create=*/false, durable_);
  if (!location)
    return std::nullopt;
  auto& [dir, name] = *location;
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file)
    return std::nullopt;
  struct stat st {};
  // A directory can be opened for reading too, so a key that names one is turned away here.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ObjectFiles::list(std::string_view tenant, std::string_view bucket) const {
  std::vector<std::string> keys;
  // The key "x" passes the check, so the outcome depends on tenant and bucket alone.
  if (!check_object_ref(tenant, bucket, "x"))
    return keys;
  const std::filesystem::path base = root_ / std::string(tenant) / std::string(bucket);
  std::error_code error;
  // Like every other access, the listing follows no symbolic link out of the root.
  for (const auto& dir : {root_ / std::string(tenant), base}) {
    // symlink_status looks at the link itself, so a linked tenant or bucket gives an empty list,
    // as does a missing one.
    if (std::filesystem::symlink_status(dir, error).type() != std::filesystem::file_type::directory)
      return keys;
  }
  // By default the iterator does not enter linked directories. An error while moving on ends the
  // walk, and the keys found so far are returned.
  std::filesystem::recursive_directory_iterator it(base, error);
  for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // is_regular_file follows links, so a link to a file needs the second test to be left out.
    if (!it->is_regular_file(error) || it->is_symlink(error))
      continue;
    // Temporary files of writes in progress are not objects yet.
    if (it->path().filename().string().starts_with(kTempPrefix))
      continue;
    // The path below the bucket with forward slashes is the key again: x/y/z under the bucket
    // gives "x/y/z".
    keys.push_back(it->path().lexically_relative(base).generic_string());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace drevon::devstore::detail
