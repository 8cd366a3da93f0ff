// Finds and starts qelhost as a browser on Windows does, for the installer's
// tests under Wine:
//
//   browser_lookup.exe chrome|chromium|edge|firefox EXTENSION [HKCU|HKLM]
//
// reads the browser's NativeMessagingHosts key, the manifest it names, checks
// that the manifest lets EXTENSION start the host, resolves "path" against the
// manifest's folder, starts that program with anonymous pipes as its standard
// input and output, sends the version request and prints the reply's JSON.
// Exit status: 0 the reply came, 3 not registered for that browser, 4 the
// manifest refuses the extension or is broken, 5 the host did not answer.
// A Windows-only test program: it talks to the Win32 process and pipe calls
// directly, as the browsers do.
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "tools/install/windows_install.h"

#include <windows.h>

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "browser_lookup: %s\n", text.c_str());
  return code;
}

bool writeAll(HANDLE h, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &n, nullptr) || n == 0) return false;
    off += n;
  }
  return true;
}

bool readAll(HANDLE h, char* buf, size_t size) {
  size_t off = 0;
  while (off < size) {
    DWORD n = 0;
    if (!::ReadFile(h, buf + off, static_cast<DWORD>(size - off), &n, nullptr) || n == 0) return false;
    off += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail(2, "usage: browser_lookup.exe BROWSER EXTENSION [HKCU|HKLM]");
  std::string name = argv[1], extension = argv[2];
  platform::RegistryHive hive =
      argc > 3 && std::string(argv[3]) == "HKLM" ? platform::RegistryHive::LocalMachine : platform::RegistryHive::CurrentUser;
  qelinstall::Browser browser{};
  bool known = false;
  for (auto b : qelinstall::kWindowsBrowsers)
    if (name == qelinstall::browserOption(b)) browser = b, known = true;
  if (!known) return fail(2, "unknown browser " + name);

  auto registry = platform::systemRegistry();
  std::string key = qelinstall::registryKey(browser);
  std::optional<std::string> manifestPath = registry->defaultValue(hive, key);
  if (!manifestPath) return fail(3, "no default value in " + std::string(platform::hiveName(hive)) + "\\" + key);
  std::printf("manifest: %s\n", manifestPath->c_str());

  std::ifstream in(platform::fromUtf8(*manifestPath).c_str(), std::ios::binary);
  Json::Value m;
  std::string errs;
  if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &m, &errs) || !m.isObject())
    return fail(4, "cannot read the manifest " + *manifestPath + " " + errs);
  if (m["name"] != qelinstall::kHostName.data() || m["type"] != "stdio" || !m["path"].isString())
    return fail(4, "the manifest does not describe a stdio host named com.quelmoor.qelhost");
  bool firefox = browser == qelinstall::Browser::Firefox;
  std::string origin = firefox ? extension : "chrome-extension://" + extension + "/";
  bool allowed = false;
  for (const auto& a : m[firefox ? "allowed_extensions" : "allowed_origins"]) allowed = allowed || a == origin;
  if (!allowed) return fail(4, "the manifest does not allow " + origin);

  // A relative "path" is taken from the manifest's folder.
  std::string host = m["path"].asString();
  bool absolute = host.size() > 2 && (host[1] == ':' || (host[0] == '\\' && host[1] == '\\'));
  if (!absolute) host = manifestPath->substr(0, manifestPath->find_last_of("\\/") + 1) + host;
  std::printf("host: %s\n", host.c_str());

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(&inRead, &inWrite, &sa, 0) || !::CreatePipe(&outRead, &outWrite, &sa, 0))
    return fail(5, "CreatePipe failed");
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // The arguments Chrome and Firefox pass; the host reads none of them.
  std::wstring cmd = L"\"" + platform::fromUtf8(host) + L"\" " +
                     platform::fromUtf8(firefox ? "\"" + *manifestPath + "\" " + extension : origin + " --parent-window=0");
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return fail(5, "cannot start " + host + ": error " + std::to_string(::GetLastError()));
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);

  std::string request = R"({"message":"isVersionVorlenSupported","callback":"v"})";
  uint32_t size = static_cast<uint32_t>(request.size());
  std::string frame(reinterpret_cast<const char*>(&size), 4);
  char header[4];
  std::string reply;
  bool answered = writeAll(inWrite, frame + request) && readAll(outRead, header, 4);
  if (answered) {
    uint32_t n = 0;
    std::memcpy(&n, header, 4);
    reply.resize(n);
    answered = n < (1u << 20) && readAll(outRead, reply.data(), n);
  }
  // The browser closes the host's input; the host then ends by itself.
  ::CloseHandle(inWrite);
  DWORD waited = ::WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(outRead);
  if (!answered) return fail(5, "no reply from the host");
  std::printf("reply: %s", reply.c_str());
  if (waited != WAIT_OBJECT_0) return fail(5, "the host did not end when its input closed");
  std::printf("exit: %lu\n", static_cast<unsigned long>(code));
  return 0;
}
