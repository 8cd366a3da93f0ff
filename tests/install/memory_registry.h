// A registry in memory, as Windows keeps one: keys case-insensitive, a key
// made only below an existing parent, only an empty key deleted. A key can be
// set to refuse changes, as a key without write access does.
#pragma once

#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

// Keys lie in one flat map with no tree behind it. Parent and child are a matter of id() text
// alone, so the checks for subkeys and for denial compare prefixes that end in a backslash.
class MemoryRegistry : public platform::Registry {
 public:
  struct Key {
    std::string name;  // as first created
    // The default value. Empty optional means none was set, which is not the same as an empty
    // string.
    std::optional<std::string> value;
    std::map<std::string, std::string> otherValues;
    // Lets a test compare whole snapshots of keys(): spelling, default value and other values all
    // count.
    bool operator==(const Key&) const = default;
  };
  using Keys = std::map<std::string, Key>;  // by hive and lower-case path

  MemoryRegistry() {
    for (auto h : {platform::RegistryHive::CurrentUser, platform::RegistryHive::LocalMachine}) add(h, "Software");
  }

  // Adds a key and its missing parents, as another program would.
  void add(platform::RegistryHive h, const std::string& key) {
    // For Software\Google\Chrome this touches Software, then Software\Google; the line after the
    // loop adds the full key.
    for (size_t pos = key.find('\\'); pos != std::string::npos; pos = key.find('\\', pos + 1)) touch(h, key.substr(0, pos));
    touch(h, key);
  }
  // Null when the key is missing. The pointer goes into the map and holds until that key is
  // deleted.
  Key* find(platform::RegistryHive h, const std::string& key) {
    auto it = keys_.find(id(h, key));
    return it == keys_.end() ? nullptr : &it->second;
  }
  const Keys& keys() const { return keys_; }
  // Changes below this key (and its subkeys) fail, as without access.
  void denyBelow(platform::RegistryHive h, const std::string& key) { denied_.insert(id(h, key)); }

  bool keyExists(platform::RegistryHive h, const std::string& key) override { return find(h, key) != nullptr; }
  std::optional<std::string> defaultValue(platform::RegistryHive h, const std::string& key) override {
    Key* k = find(h, key);
    return k ? k->value : std::nullopt;
  }
  // A missing key gives false, so false alone does not mean that something is in the key.
  bool keyIsEmpty(platform::RegistryHive h, const std::string& key) override {
    Key* k = find(h, key);
    if (!k) return false;
    // The closing backslash keeps a sibling such as EdgeUpdate from counting as a subkey of Edge.
    std::string prefix = id(h, key) + "\\";
    bool subkeys = std::any_of(keys_.begin(), keys_.end(), [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; });
    return !k->value && k->otherValues.empty() && !subkeys;
  }
  // Denial is checked before the parent, so a denied key reports access even if its parent is
  // missing too. Creating a key that exists succeeds and keeps its values.
  bool createKey(platform::RegistryHive h, const std::string& key, std::string* error) override {
    if (deny(h, key, error)) return false;
    // A name without a backslash is refused; top-level keys come from add() only.
    size_t slash = key.rfind('\\');
    if (slash == std::string::npos || !find(h, key.substr(0, slash))) {
      *error = "The system cannot find the file specified.";
      return false;
    }
    touch(h, key);
    return true;
  }
  bool setDefaultValue(platform::RegistryHive h, const std::string& key, const std::string& value,
                       std::string* error) override {
    Key* k = find(h, key);
    if (deny(h, key, error)) return false;
    if (!k) return missing(error);
    k->value = value;
    return true;
  }
  bool deleteDefaultValue(platform::RegistryHive h, const std::string& key, std::string* error) override {
    Key* k = find(h, key);
    if (deny(h, key, error)) return false;
    // A key without a default value fails just as a missing key does.
    if (!k || !k->value) return missing(error);
    k->value.reset();
    return true;
  }
  bool deleteKey(platform::RegistryHive h, const std::string& key, std::string* error) override {
    if (deny(h, key, error)) return false;
    if (!find(h, key)) return missing(error);
    if (!keyIsEmpty(h, key)) {
      *error = "Access is denied.";
      return false;
    }
    keys_.erase(id(h, key));
    return true;
  }

 private:
  // Gives for example hkcu\software\chromium. The unsigned char matters: std::tolower is undefined
  // for negative values.
  static std::string id(platform::RegistryHive h, const std::string& key) {
    std::string s = std::string(platform::hiveName(h)) + "\\" + key;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  void touch(platform::RegistryHive h, const std::string& key) {
    // An existing key stays untouched, with its first spelling and its values.
    if (!find(h, key)) keys_[id(h, key)] = Key{std::string(platform::hiveName(h)) + "\\" + key, {}, {}};
  }
  // Matches the denied key itself as well as what is below it, and sets the error only when it
  // refuses.
  bool deny(platform::RegistryHive h, const std::string& key, std::string* error) {
    std::string k = id(h, key);
    for (const auto& d : denied_)
      if (k == d || k.rfind(d + "\\", 0) == 0) {
        *error = "Access is denied.";
        return true;
      }
    return false;
  }
  // Returns false so that callers can fail in one statement.
  static bool missing(std::string* error) {
    *error = "The system cannot find the file specified.";
    return false;
  }

  Keys keys_;
  std::set<std::string> denied_;
};
