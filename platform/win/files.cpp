#include "platform/files.h"

#include "win_text.h"

#include <io.h>
#include <windows.h>

namespace platform {
namespace {

bool isFolder(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool createDirectories(const std::string& path) {
  std::wstring wide = widePath(path);
  while (wide.size() > 1 && wide.back() == L'\\') wide.pop_back();
  if (wide.empty()) return false;
  if (isFolder(wide)) return true;
  // Each missing level in turn from the top; a drive ("C:") or a share exists or not as it is.
  for (size_t at = 1; at <= wide.size(); ++at) {
    if (at < wide.size() && wide[at] != L'\\') continue;
    std::wstring part = wide.substr(0, at);
    if (part.back() == L':' || part.back() == L'\\' || isFolder(part)) continue;
    if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      if (at == wide.size()) return false;
    }
  }
  return isFolder(wide);
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  return writeFile(path, std::vector<FilePart>{{data, size}});
}

bool writeFile(const std::string& path, const std::vector<FilePart>& parts) {
  const std::wstring wide = widePath(path);
  const std::wstring temporary = wide + L".part";
  ::DeleteFileW(temporary.c_str());  // left by a process ended while writing it
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (const FilePart& part : parts) {
    const char* p = static_cast<const char*>(part.data);
    size_t left = part.size;
    while (ok && left > 0) {
      DWORD n = 0;
      DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      if (!::WriteFile(file, p, chunk, &n, nullptr) || n == 0) {
        ok = false;
        break;
      }
      p += n;
      left -= n;
    }
  }
  if (!::CloseHandle(file)) ok = false;
  // Takes the final name only when whole, replacing an older file of that name.
  if (ok && !::MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) ok = false;
  if (!ok) ::DeleteFileW(temporary.c_str());
  return ok;
}

size_t removeOldFiles(const std::string& folder, const std::string& prefix, const std::string& suffix,
                      int minAgeSeconds) {
  std::wstring dir = widePath(folder);
  if (dir.empty()) return 0;
  if (dir.back() != L'\\') dir += L'\\';
  const std::wstring widePrefix = widePath(prefix), wideSuffix = widePath(suffix);
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((dir + widePrefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FILETIME nowTime;
  ::GetSystemTimeAsFileTime(&nowTime);
  auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  const ULONGLONG now = ticks(nowTime), minAge = static_cast<ULONGLONG>(minAgeSeconds) * 10000000ULL;
  size_t removed = 0;
  do {
    const std::wstring name = found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (name.size() < widePrefix.size() + wideSuffix.size() ||
        name.compare(name.size() - wideSuffix.size(), wideSuffix.size(), wideSuffix) != 0) {
      continue;
    }
    const ULONGLONG written = ticks(found.ftLastWriteTime);
    if (written > now || now - written < minAge) continue;  // perhaps still being written
    if (::DeleteFileW((dir + name).c_str())) ++removed;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

const char* nullDevicePath() { return "NUL"; }

bool mayReadWrite(const std::string& path) { return _waccess(widePath(path).c_str(), 6) == 0; }

}  // namespace platform
