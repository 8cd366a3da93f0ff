// qel-pipe-relay PROGRAM [ARGS...]: starts PROGRAM with Windows anonymous
// pipes on its standard input and output, as a browser on Windows starts a
// host, and copies this process's own standard streams to and from them.
// Under Wine a test's Linux pipes are no Windows pipes (PeekNamedPipe and
// CancelSynchronousIo fail on them); through the relay the host gets real ones.
// The host's standard input closes when the relay's ends; the relay exits
// with the host's exit code once the host has ended and its output is copied.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

void copy(HANDLE from, HANDLE to) {
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    DWORD done = 0;
    for (DWORD off = 0; off < got; off += done) {
      if (!::WriteFile(to, buffer + off, got - off, &done, nullptr) || done == 0) return;
    }
  }
}

// The command line after this program's own name, as the system holds it.
std::wstring childCommandLine() {
  std::wstring line = ::GetCommandLineW();
  size_t at = 0;
  if (!line.empty() && line[0] == L'"') {
    at = line.find(L'"', 1);
    at = at == std::wstring::npos ? line.size() : at + 1;
  } else {
    at = line.find(L' ');
    if (at == std::wstring::npos) at = line.size();
  }
  while (at < line.size() && line[at] == L' ') ++at;
  return line.substr(at);
}

}  // namespace

int main() {
  std::wstring command = childCommandLine();
  if (command.empty()) {
    std::fprintf(stderr, "usage: qel-pipe-relay PROGRAM [ARGS...]\n");
    return 2;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0) || !::CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    std::fprintf(stderr, "qel-pipe-relay: CreatePipe failed (%lu)\n", ::GetLastError());
    return 1;
  }
  // Only the host's ends are inherited.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
    std::fprintf(stderr, "qel-pipe-relay: CreateProcess failed (%lu)\n", ::GetLastError());
    return 1;
  }
  ::CloseHandle(child.hThread);
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  std::thread toHost([&] {
    copy(::GetStdHandle(STD_INPUT_HANDLE), inWrite);
    ::CloseHandle(inWrite);  // the end of our input is the end of the host's
  });
  copy(outRead, ::GetStdHandle(STD_OUTPUT_HANDLE));
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  // The input copier may wait on our own input still: it is not waited for.
  toHost.detach();
  ::ExitProcess(code);
}
