// Resources of the executable, built into the program: the strings, menu,
// accelerators, dialog, icons and version that the window and the version
// reply are made of. Looked up by their ids, as the program loads them.
#pragma once

#include "platform/version_info.h"
#include "platform/window.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr int IDS_APP_TITLE = 103;   // string: the window title
inline constexpr int IDD_ABOUTBOX = 103;    // dialog
inline constexpr int IDM_ABOUT = 104;
inline constexpr int IDM_EXIT = 105;
inline constexpr int IDI_QELHOST = 107;     // icon group: the class icon
inline constexpr int IDI_SMALL = 108;       // icon group: the small class icon
inline constexpr int IDC_QELHOST = 109;     // string (class name), menu, accelerators
inline constexpr int IDM_PROCESS_FILE = 110;
inline constexpr int IDC_STATIC = -1;
inline constexpr size_t MAX_LOADSTRING = 100;

// A string resource as a buffer of bufferChars wide characters holds it
// (terminator included); empty when there is no such string.
std::wstring loadStringResource(int id, size_t bufferChars);

// nullptr when there is no such resource.
const platform::Menu* menuResource(int id);
const platform::AcceleratorTable* acceleratorResource(int id);
const platform::DialogTemplate* dialogResource(int id);
const platform::IconGroup* iconResource(int id);

// The version resource: fixed file and product version, stamped at build time.
const platform::FixedFileInfo& versionResource();

inline constexpr uint32_t VFT_APP = 1;
struct VersionStrings {
  uint32_t fileType = 0;
  uint16_t language = 0;  // 0x0409: US English
  uint16_t codePage = 0;  // 1200: Unicode
  std::vector<std::pair<std::wstring, std::wstring>> fields;
};
const VersionStrings& versionStrings();
