// The Windows backend of platform/ on Windows's own objects: anonymous pipes
// as a browser makes them, folders with names outside ASCII, COM ports, and
// top-level windows (Wine's null driver makes them without a display).
#include "host/topmost.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/serial_port.h"
#include "platform/serial_ports.h"
#include "platform/std_streams.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe. Null marks a closed end, so a test can close one side early to play a
// departed reader or writer, and the destructor closes only what is left.
struct AnonymousPipe {
  HANDLE read = nullptr, write = nullptr;
  AnonymousPipe() { EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0)); }
  ~AnonymousPipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read) ::CloseHandle(read);
    read = nullptr;
  }
  void closeWrite() {
    if (write) ::CloseHandle(write);
    write = nullptr;
  }
  platform::StreamHandle in() const { return reinterpret_cast<platform::StreamHandle>(read); }
  platform::StreamHandle out() const { return reinterpret_cast<platform::StreamHandle>(write); }
};

// Gathers at least the wanted number of bytes unless the stream ends or fails first, in which case
// the result is short. A pipe may hand over fewer bytes per read than were written, hence the
// loop. While the writer stays open, asking for more than was written would block.
std::string readAll(platform::StreamHandle stream, size_t want) {
  std::string got;
  char buffer[4096];
  while (got.size() < want) {
    platform::IoResult r = platform::readStream(stream, buffer, sizeof buffer);
    if (!r.ok || r.count == 0) break;
    got.append(buffer, r.count);
  }
  return got;
}

TEST(WinStreams, BytesCrossAPipeAsTheyAreAndAClosedWriterIsTheEnd) {
  AnonymousPipe pipe;
  // What a text-mode stream would change: CR LF, Ctrl+Z, NUL.
  const std::string header("\x0d\x0a\x1a\x00", 4);
  // The length is given because the text holds a NUL, where a plain literal would end: 6 bytes up
  // to the inner quote, 3 control bytes, 2 closing characters, the NUL and 4 for the tail make 16.
  const std::string body("{\"a\":\"\r\n\x1a\"}\0tail", 16);
  const platform::ConstBuffer parts[] = {{header.data(), header.size()}, {body.data(), body.size()}};
  // Two buffers go out in one call, and the count covers both: 4 + 16 = 20.
  platform::IoResult w = platform::writeStream(pipe.out(), parts, 2);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(header.size() + body.size(), w.count);
  EXPECT_EQ(header + body, readAll(pipe.in(), header.size() + body.size()));

  // This is the sole write handle, so closing it breaks the pipe. With it open, the next read
  // would wait for more bytes.
  pipe.closeWrite();
  char c;
  platform::IoResult end = platform::readStream(pipe.in(), &c, 1);
  EXPECT_TRUE(end.ok) << "a broken pipe is the end of input, not an error";
  EXPECT_EQ(0u, end.count);
}

TEST(WinStreams, EndReadsEndsAReadThatIsWaitingAndEveryLaterOne) {
  AnonymousPipe pipe;
  // The future is declared after the pipe and so is destroyed first. Its destructor waits for the
  // task, which keeps the pipe alive for as long as the reader uses it.
  auto reader = std::async(std::launch::async, [&] {
    char buffer[16];
    return platform::readStream(pipe.in(), buffer, sizeof buffer);
  });
  EXPECT_EQ(std::future_status::timeout, reader.wait_for(200ms)) << "nothing was written: the read waits";
  ASSERT_TRUE(platform::endReads(pipe.in()));
  ASSERT_EQ(std::future_status::ready, reader.wait_for(10s)) << "endReads did not reach the blocked ReadFile";
  platform::IoResult r = reader.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(0u, r.count);

  // Bytes that come later are not read any more.
  DWORD n = 0;
  // The byte really enters the pipe, so a read that still reached ReadFile would return a count of
  // 1. A count of 0 shows that the end outlasts the one cancelled read.
  ASSERT_TRUE(::WriteFile(pipe.write, "x", 1, &n, nullptr));
  char c;
  platform::IoResult later = platform::readStream(pipe.in(), &c, 1);
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(0u, later.count);
}

TEST(WinStreams, WritingToAPipeWhoseReaderHasGoneFailsAndNothingElse) {
  AnonymousPipe pipe;
  pipe.closeRead();
  platform::IoResult r = platform::writeStream(pipe.out(), "frame", 5);
  EXPECT_FALSE(r.ok);
  // Windows may report a missing reader by either code, so both are accepted.
  EXPECT_TRUE(r.error == ERROR_NO_DATA || r.error == ERROR_BROKEN_PIPE) << r.error;
}

TEST(WinFiles, FoldersAndFilesWithNamesOutsideAsciiAreMadeUnderTheirUtf16Names) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  // The accented letter takes one UTF-16 unit and two UTF-8 bytes; the emoji takes a surrogate
  // pair and four bytes. A conversion that handles only single units would give another folder
  // name.
  const std::filesystem::path root = std::filesystem::path(temp) / L"qelhost-\u00e9t\u00e9-\U0001F600";
  // Clears what an earlier run may have left, so that the first createDirectories call has folders
  // to make.
  std::filesystem::remove_all(root);
  // The same path as the host holds it: UTF-8, with '/' inside.
  const std::string utf8 = platform::toUtf8(root.wstring()) + "/Quelmoor/BubbleSheet Scans/";
  ASSERT_TRUE(platform::createDirectories(utf8));
  EXPECT_TRUE(platform::createDirectories(utf8)) << "an existing folder is fine";
  const std::filesystem::path scans = root / L"Quelmoor" / L"BubbleSheet Scans";
  EXPECT_TRUE(std::filesystem::is_directory(scans));

  ASSERT_TRUE(platform::writeFile(utf8 + "Scan_\u00e9.png", "\x89PNG", 4));
  const std::filesystem::path file = scans / L"Scan_\u00e9.png";
  EXPECT_EQ(4u, std::filesystem::file_size(file));
  EXPECT_TRUE(platform::mayReadWrite(utf8 + "Scan_\u00e9.png"));
  EXPECT_FALSE(platform::writeFile(utf8 + "missing/Scan.png", "x", 1)) << "no folder, no file";

  // A file written again is replaced whole, from its pieces, and no temporary is left beside it;
  // one left by a process ended mid-write does not stop the next write.
  {
    // The leftover carries the final name plus .part, the same name checked for absence after the
    // write. The inner block closes the stream first, so the file is not held open during that
    // write.
    std::ofstream stale(std::filesystem::path(file.wstring() + L".part"), std::ios::binary);
    stale << "cut";
  }
  // The empty piece must add nothing and must not end the list early: 4 + 4 + 0 + 4 gives the 12
  // bytes compared below. CR LF and Ctrl+Z are among them to show that the file is written in
  // binary.
  const std::vector<platform::FilePart> pieces = {{"\x89PNG", 4}, {"\r\n\x1a\n", 4}, {"", 0}, {"IEND", 4}};
  ASSERT_TRUE(platform::writeFile(utf8 + "Scan_\u00e9.png", pieces));
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\nIEND", 12), bytes);
  // Windows refuses to delete a file that is open without delete sharing, so the reader is closed
  // before remove_all.
  in.close();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file.wstring() + L".part")));
  std::filesystem::remove_all(root);
}

// Temporaries left by a stop mid-save: only old ones of the kind asked for go,
// never a kept file, another name, a folder, or one that may still be written.
TEST(WinFiles, OnlyOldTemporariesOfTheKindAskedForAreRemoved) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / L"qel-old-files";
  fs::remove_all(root);
  ASSERT_TRUE(fs::create_directories(root));
  // Five minutes lies well beyond the age limit of 60 passed to removeOldFiles, so a slow test run
  // cannot blur old and new.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Case {
    const wchar_t* name;
    bool isOld;
    bool removed;
  };
  // The rows that stay each miss a condition for removal: age, the .png.part ending or the Scan_
  // start.
  const Case cases[] = {
      {L"Scan_2026-12-31_23_59_59_0000ABCD.png.part", true, true},
      {L"Scan_\u00e9.png.part", true, true},
      {L"Scan_2026-12-31_23_59_58_0000ABCC.png.part", false, false},  // perhaps being written
      {L"Scan_2026-12-31_23_59_57_0000ABCB.png", true, false},       // a kept photo
      {L"notes.png.part", true, false},                               // not a scan's
      {L"Scan_.part", true, false},                                   // the suffix is longer
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement. The time is set afterwards, so
    // that closing the file cannot overwrite it.
    std::ofstream(root / c.name, std::ios::binary) << "x";
    if (c.isOld) fs::last_write_time(root / c.name, old);
  }
  // A folder's time is set through a handle opened for it (the library's call cannot).
  fs::create_directories(root / L"Scan_folder.png.part");
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, and the right to write
  // attributes is enough for SetFileTime.
  HANDLE folder = ::CreateFileW((root / L"Scan_folder.png.part").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, folder);
  FILETIME now, then;
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME counts units of 100 ns, 10,000,000 to a second, so five minutes are 3,000,000,000
  // units. The two halves are joined into 64 bits first, so that the subtraction can borrow from
  // the high half.
  const ULONGLONG fiveMinutesAgo = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                                   5ULL * 60 * 10000000;
  then.dwLowDateTime = static_cast<DWORD>(fiveMinutesAgo);
  then.dwHighDateTime = static_cast<DWORD>(fiveMinutesAgo >> 32);
  ASSERT_TRUE(::SetFileTime(folder, nullptr, nullptr, &then));
  ::CloseHandle(folder);

  // Two is the number of rows marked as removed. The folder matches in name and age, so only its
  // being a folder keeps it out of the count.
  EXPECT_EQ(2u, platform::removeOldFiles(platform::toUtf8(root.wstring()), "Scan_", ".png.part", 60));
  for (const Case& c : cases) EXPECT_EQ(!c.removed, fs::exists(root / c.name)) << platform::toUtf8(c.name);
  EXPECT_TRUE(fs::is_directory(root / L"Scan_folder.png.part"));
  // A folder that does not exist counts as nothing to remove.
  EXPECT_EQ(0u, platform::removeOldFiles(platform::toUtf8((root / L"missing").wstring()), "Scan_", ".png.part", 60));
  fs::remove_all(root);
}

TEST(WinFiles, TheNullDeviceTakesWhatTheStandardStreamsPrint) {
  std::ofstream null(platform::nullDevicePath());
  ASSERT_TRUE(null.is_open()) << platform::nullDevicePath();
  // std::endl flushes, so the bytes reach the device before good() is asked; otherwise they could
  // still sit in the stream's buffer.
  null << "printed by a library" << std::endl;
  EXPECT_TRUE(null.good());
}

TEST(WinFiles, LocalAppDataIsTheKnownFolder) {
  const std::string folder = platform::localAppDataFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(platform::fromUtf8(folder))));
  wchar_t expected[MAX_PATH];
  ASSERT_GT(::GetEnvironmentVariableW(L"LOCALAPPDATA", expected, MAX_PATH), 0u);
  EXPECT_EQ(platform::toUtf8(expected), folder);
}

TEST(WinSerial, PortsAreListedInComOrderAndAMissingOneIsNotFound) {
  std::vector<platform::SerialPortEntry> ports;
  ASSERT_TRUE(platform::listSerialPorts(&ports));
  // A machine without ports passes too, as the loop then has nothing to check.
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(0u, ports[i].portName.rfind("COM", 0)) << ports[i].portName;
    EXPECT_EQ("\\\\.\\" + ports[i].portName, ports[i].device);
    if (i > 0) {
      // Compares the numbers because text order would put COM10 before COM9. The strict comparison
      // also rules out a port listed twice.
      EXPECT_LT(std::stoi(ports[i - 1].portName.substr(3)), std::stoi(ports[i].portName.substr(3)));
    }
  }
  // The test relies on COM255 not existing: its lookup gives an empty name, and opening it by
  // device path must report kNotFound.
  EXPECT_EQ("", platform::serialPortDevice(255));
  platform::SerialOpenError error;
  int system = 0;
  EXPECT_EQ(nullptr, platform::SerialPort::open("\\\\.\\COM255", &error, &system));
  EXPECT_EQ(platform::SerialOpenError::kNotFound, error);
}

TEST(WinEvents, AWaitEndsOnTheFirstEventSetAndOnItsTimeOut) {
  auto a = platform::Event::create(), b = platform::Event::create();
  ASSERT_TRUE(a && b);
  // The result is the position of the event that ended the wait, 0 for the first and 1 for the
  // second, or -1 when the time runs out.
  EXPECT_EQ(-1, platform::waitForAnyEvent(a.get(), b.get(), 10));
  b->set();
  EXPECT_EQ(1, platform::waitForAnyEvent(a.get(), b.get(), -1));
  EXPECT_TRUE(b->isSet()) << "manual reset: it stays set";
  // Without this reset b would still be set, and the last wait would no longer show that a alone
  // ends it.
  b->reset();
  a->set();
  EXPECT_EQ(0, platform::waitForAnyEvent(a.get(), b.get(), 0));
}

// A top-level window with a sizing border, as a browser's is.
struct BrowserWindow {
  // STATIC is a class the system provides, so none needs registering. The style lacks WS_VISIBLE,
  // so the window is never shown. DestroyWindow works only on the creating thread, so the object
  // must end on the thread that made it.
  HWND hwnd = nullptr;
  explicit BrowserWindow(const std::wstring& title) {
    hwnd = ::CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 400, 300, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  }
  ~BrowserWindow() {
    if (hwnd) ::DestroyWindow(hwnd);
  }
};

const std::string kGuid = "0123456789abcdef0123456789abcdef";

TEST(WinTopmost, TheTaggedWindowIsMadeTopmostWithItsClientSizeAndNoSizingBorder) {
  // Dropping the first character leaves 31 of the 32 between the same brackets, a near miss that
  // must be passed over.
  BrowserWindow other(L"Other -[" + platform::fromUtf8(kGuid.substr(1)) + L"] short tag");
  BrowserWindow browser(L"Quiz \u00e9 -[" + platform::fromUtf8(kGuid) + L"] - Browser");
  ASSERT_TRUE(browser.hwnd) << "no window: is the Wine prefix's graphics driver \"null\"?";
  RECT before;
  ASSERT_TRUE(::GetClientRect(browser.hwnd, &before));

  // The tag is accepted bare and in double quotes. The second pass meets a window that is already
  // topmost and must still report success.
  for (const std::string& given : {kGuid, "\"" + kGuid + "\""}) {
    Json::Value reply = makeWindowTopMost(given);
    EXPECT_EQ("1", reply["status"].asString()) << given;
    EXPECT_EQ("Succeeded setting topmost window", reply["message"].asString());
  }
  EXPECT_TRUE(::GetWindowLongW(browser.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(::GetWindowLongW(browser.hwnd, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_FALSE(::GetWindowLongW(other.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) << "a 31-character tag is never chosen";
  RECT after;
  ASSERT_TRUE(::GetClientRect(browser.hwnd, &after));
  // Taking away the sizing border changes the frame around the client area, so the outer size has
  // to be adjusted for the inner one to stay equal. The check follows both passes, so a drift on
  // the repeated call would show as well.
  EXPECT_EQ(before.right - before.left, after.right - after.left);
  EXPECT_EQ(before.bottom - before.top, after.bottom - after.top);
}

TEST(WinTopmost, NoWindowWithTheTagIsAFailureReply) {
  // A tag of its own: ctest runs the other cases at the same time, on the same desktop.
  const std::string guid = "fedcba9876543210fedcba9876543210";
  // Here the last character is cut off, where the other test drops the first, so a match on the
  // leading 31 characters would be caught.
  BrowserWindow plain(L"Quiz -[" + platform::fromUtf8(guid.substr(0, 31)) + L"]");
  Json::Value reply = makeWindowTopMost(guid);
  EXPECT_EQ("0", reply["status"].asString());
  EXPECT_EQ("Failed to set topmost window", reply["message"].asString());
}

}  // namespace

// For win_main_window_test.cpp, which cannot include <windows.h> beside host/entry.h.
uintptr_t findTopLevelWindow(const wchar_t* className, const wchar_t* title) {
  // FindWindowW gives null when nothing matches, which comes back as 0.
  return reinterpret_cast<uintptr_t>(::FindWindowW(className, title));
}
bool classHasBothIcons(uintptr_t window) {
  HWND h = reinterpret_cast<HWND>(window);
  // A class keeps its large and small icons separately, and each query gives 0 when that icon is
  // not set.
  return ::GetClassLongPtrW(h, GCLP_HICON) != 0 && ::GetClassLongPtrW(h, GCLP_HICONSM) != 0;
}
