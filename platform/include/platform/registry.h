// The Windows registry, as far as registering a native-messaging host needs
// it: keys and their default (unnamed) string value. Key paths are below a
// hive, separated by '\', in UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryHive { CurrentUser, LocalMachine };

inline std::string_view hiveName(RegistryHive h) { return h == RegistryHive::CurrentUser ? "HKCU" : "HKLM"; }

// Every operation that changes something returns false with *error set to
// the system's text when it fails.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual bool keyExists(RegistryHive hive, const std::string& key) = 0;
  // The default value when the key has one of string type.
  virtual std::optional<std::string> defaultValue(RegistryHive hive, const std::string& key) = 0;
  // Whether the key holds no value and no subkey.
  virtual bool keyIsEmpty(RegistryHive hive, const std::string& key) = 0;
  // Creates the key; its parent must exist.
  virtual bool createKey(RegistryHive hive, const std::string& key, std::string* error) = 0;
  virtual bool setDefaultValue(RegistryHive hive, const std::string& key, const std::string& value,
                               std::string* error) = 0;
  virtual bool deleteDefaultValue(RegistryHive hive, const std::string& key, std::string* error) = 0;
  // Deletes an empty key.
  virtual bool deleteKey(RegistryHive hive, const std::string& key, std::string* error) = 0;
};

// The registry of this computer, in the 64-bit view (Windows only).
std::unique_ptr<Registry> systemRegistry();

}  // namespace platform
