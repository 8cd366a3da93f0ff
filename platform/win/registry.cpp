// The registry through advapi32, in the 64-bit view whatever the build, as
// 64-bit browsers read it.
#include "platform/registry.h"

#include "platform/debug_output.h"

#include <windows.h>

namespace platform {
namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;

HKEY root(RegistryHive h) { return h == RegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

std::string systemText(LONG code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? toUtf8(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

class Key {
 public:
  Key(RegistryHive h, const std::string& path, REGSAM access) {
    code_ = ::RegOpenKeyExW(root(h), fromUtf8(path).c_str(), 0, access | kView, &key_);
    if (code_ != ERROR_SUCCESS) key_ = nullptr;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  LONG code() const { return code_; }

 private:
  HKEY key_ = nullptr;
  LONG code_;
};

bool done(LONG code, std::string* error) {
  if (code == ERROR_SUCCESS) return true;
  *error = systemText(code);
  return false;
}

class Win32Registry : public Registry {
 public:
  bool keyExists(RegistryHive h, const std::string& key) override { return Key(h, key, KEY_READ).get() != nullptr; }

  std::optional<std::string> defaultValue(RegistryHive h, const std::string& key) override {
    Key k(h, key, KEY_QUERY_VALUE);
    if (!k.get()) return std::nullopt;
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(k.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(k.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return toUtf8(value);
  }

  bool keyIsEmpty(RegistryHive h, const std::string& key) override {
    Key k(h, key, KEY_READ);
    DWORD subkeys = 0, values = 0;
    return k.get() &&
           ::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           subkeys == 0 && values == 0;
  }

  bool createKey(RegistryHive h, const std::string& key, std::string* error) override {
    HKEY made = nullptr;
    LONG code = ::RegCreateKeyExW(root(h), fromUtf8(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WRITE | kView, nullptr, &made, nullptr);
    if (made) ::RegCloseKey(made);
    return done(code, error);
  }

  bool setDefaultValue(RegistryHive h, const std::string& key, const std::string& value, std::string* error) override {
    Key k(h, key, KEY_SET_VALUE);
    if (!k.get()) return done(k.code(), error);
    std::wstring wide = fromUtf8(value);
    return done(::RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                 static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
                error);
  }

  bool deleteDefaultValue(RegistryHive h, const std::string& key, std::string* error) override {
    Key k(h, key, KEY_SET_VALUE);
    if (!k.get()) return done(k.code(), error);
    return done(::RegDeleteValueW(k.get(), nullptr), error);
  }

  bool deleteKey(RegistryHive h, const std::string& key, std::string* error) override {
    // RegDeleteKeyExW removes only a key without subkeys; values are checked first.
    if (!keyIsEmpty(h, key) && keyExists(h, key)) return done(ERROR_DIR_NOT_EMPTY, error);
    return done(::RegDeleteKeyExW(root(h), fromUtf8(key).c_str(), kView, 0), error);
  }
};

}  // namespace

std::unique_ptr<Registry> systemRegistry() { return std::make_unique<Win32Registry>(); }

}  // namespace platform
