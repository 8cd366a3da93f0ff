#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (isFolder(path)) return true;
  // Each missing level in turn, from the top.
  for (size_t at = 1; at <= path.size(); ++at) {
    // For "/a/b" this makes "/a" and then "/a/b"; doubled or trailing slashes are skipped. EEXIST
    // may also mean a plain file, which the final isFolder check turns into false.
    if (at < path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (part.empty() || part.back() == '/') continue;
    // New folders are the user's alone, as for any per-user data folder.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return isFolder(path);
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  return writeFile(path, std::vector<FilePart>{{data, size}});
}

bool writeFile(const std::string& path, const std::vector<FilePart>& parts) {
  const std::string temporary = path + ".part";
  ::unlink(temporary.c_str());  // left by a process ended while writing it
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (const FilePart& part : parts) {
    const char* p = static_cast<const char*>(part.data);
    size_t left = part.size;
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

size_t removeOldFiles(const std::string& folder, const std::string& prefix, const std::string& suffix,
                      int minAgeSeconds) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const int dirFd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < minAgeSeconds) continue;  // perhaps still being written
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

const char* nullDevicePath() { return "/dev/null"; }

bool mayReadWrite(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

}  // namespace platform
