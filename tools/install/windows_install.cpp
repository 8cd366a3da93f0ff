/*
 * Registers and unregisters the host on Windows in two stages: plan, then execute. runInstall and
 * runUninstall look at the disk and the registry and collect ordered actions in a Plan; apart from
 * a short-lived probe file, nothing changes until then. The plan is either printed for a dry run
 * or handed to an Executor, which carries it out in order and undoes the finished steps when one
 * fails. Install leaves record files of the folders and parent keys it had to create, and
 * uninstall reads them to decide what else it may remove.
 */
#include "tools/install/windows_install.h"

#include "tools/install/arguments.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

namespace qelinstall {

namespace fs = std::filesystem;
using platform::Registry;
using platform::RegistryHive;

// For Edge this gives Software\Microsoft\Edge\NativeMessagingHosts\com.quelmoor.qelhost. There is
// no hive in it, so the same key serves both scopes.
std::string registryKey(Browser b) {
  std::string vendor;
  switch (b) {
    case Browser::Chromium: vendor = "Software\\Chromium"; break;
    case Browser::Chrome: vendor = "Software\\Google\\Chrome"; break;
    case Browser::Edge: vendor = "Software\\Microsoft\\Edge"; break;
    case Browser::Firefox: vendor = "Software\\Mozilla"; break;
  }
  return vendor + "\\NativeMessagingHosts\\" + std::string(kHostName);
}

std::string manifestFileName(Browser b) {
  return std::string(kHostName) + "." + std::string(browserOption(b)) + ".json";
}

namespace {

constexpr const char* kUsage =
    "usage: qelhost-install install [--user | --system] [--browser NAME]... --extension-id ID...\n"
    "                               [--host PATH] [--dry-run]\n"
    "       qelhost-install uninstall [--user | --system] [--browser NAME]... [--host PATH] [--dry-run]\n"
    "\n"
    "Registers qelhost as the native-messaging host com.quelmoor.qelhost for the given\n"
    "extensions, or removes what install wrote. The manifests go beside qelhost.exe (or,\n"
    "when that folder cannot be written, under %LOCALAPPDATA%\\Quelmoor\\qelhost); each\n"
    "browser's key Software\\...\\NativeMessagingHosts\\com.quelmoor.qelhost names its manifest.\n"
    "\n"
    "  --user             in HKEY_CURRENT_USER, for the user running the command (the default)\n"
    "  --system           in HKEY_LOCAL_MACHINE, for every user (needs administrator rights)\n"
    "  --browser NAME     chromium, chrome, edge or firefox; may be repeated. Default for\n"
    "                     install: each browser that an id of its kind was given for; for\n"
    "                     uninstall: all\n"
    "  --extension-id ID  an extension allowed to start the host; may be repeated. Chromium,\n"
    "                     Google Chrome and Microsoft Edge ids are 32 letters a-p; Firefox\n"
    "                     add-on ids look like name@example.org or\n"
    "                     {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\n"
    "  --host PATH        the qelhost.exe to register (default: the one beside this command)\n"
    "  --dry-run          print what would be written or removed, and change nothing\n";

// Strings here are UTF-8. Going through char8_t makes the path convert from UTF-8 instead of the
// active code page, and make_preferred gives one separator style, which matters because paths are
// later compared as text.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size())).make_preferred();
}

// The reverse of toPath. Plan's sets, the registry values and the record lines all hold paths in
// this form.
std::string text(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string keyText(RegistryHive hive, const std::string& key) { return std::string(platform::hiveName(hive)) + "\\" + key; }

// Gives an empty string for a key without a backslash, which is what ends the climb in planKey.
std::string parentKey(const std::string& key) {
  size_t slash = key.rfind('\\');
  return slash == std::string::npos ? "" : key.substr(0, slash);
}

// False for a missing path, a folder or a file that cannot be opened. An empty file still gives
// true with empty text: copying nothing sets a fail flag on s, not on in.
bool readFile(const fs::path& p, std::string* out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

// Whole or not at all: written beside the file and renamed over it.
bool writeFile(const fs::path& p, const std::string& content, std::string* error) {
  fs::path tmp = p;
  tmp += ".new";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << content;
    // Closing flushes the buffer, so a disk that fills up at the last moment still shows in the
    // test below. The file must also be closed before the rename.
    o.close();
    if (!o) {
      std::error_code ec;
      fs::remove(tmp, ec);
      *error = "the file cannot be written";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    *error = ec.message();
    // This call overwrites ec, so the message has to be taken first.
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Finds out by creating a file, as access rights on Windows cannot be read off the permission
// bits. The temporary stream is closed at the end of its statement, before the remove. A folder
// that does not exist counts as not writable.
bool probeWritable(const std::string& folder) {
  fs::path probe = toPath(folder) / ".qelhost-install.probe";
  std::error_code ec;
  bool ok = static_cast<bool>(std::ofstream(probe, std::ios::binary));
  fs::remove(probe, ec);
  return ok;
}

// The order matters: the kinds from CreateKey on act on the registry, and Executor::run tells them
// from the file kinds by comparing with CreateKey. A new kind must go into the right half.
enum class Kind {
  MakeFolder, WriteFile, LeaveFile, RemoveFile, RemoveFolder,
  CreateKey, SetValue, LeaveValue, DeleteValue, DeleteKey
};

// content is the text of a file to write or the value to set; for removals and for creating
// folders or keys it stays empty.
struct Action {
  Kind kind;
  std::string path;  // a file or folder, or a key below the hive
  std::string content;
};

// Actions run in the order they were added, so a folder or key must be added before what goes into
// it. The sets let later planning steps take account of earlier ones while the disk and registry
// are still unchanged. removedFiles holds folders too.
struct Plan {
  RegistryHive hive = RegistryHive::CurrentUser;
  std::vector<Action> actions;
  std::set<std::string> madeFolders, madeKeys, removedFiles, removedKeys;

  void add(Kind k, std::string path, std::string content = {}) {
    if (k == Kind::MakeFolder) madeFolders.insert(path);
    if (k == Kind::CreateKey) madeKeys.insert(path);
    if (k == Kind::RemoveFile || k == Kind::RemoveFolder) removedFiles.insert(path);
    if (k == Kind::DeleteKey) removedKeys.insert(path);
    // path is moved from here, so the sets above must be filled first.
    actions.push_back({k, std::move(path), std::move(content)});
  }
  bool planned(Kind k, const std::string& path) const {
    return std::any_of(actions.begin(), actions.end(), [&](const Action& a) { return a.kind == k && a.path == path; });
  }
  // A plan that only leaves things as they are counts as no change.
  bool changes() const {
    return std::any_of(actions.begin(), actions.end(),
                       [](const Action& a) { return a.kind != Kind::LeaveFile && a.kind != Kind::LeaveValue; });
  }
};

// A missing or unreadable record reads as no lines. Records are written with plain newlines; the
// '\r' is dropped so that one saved again by an editor still matches.
std::vector<std::string> recordLines(const fs::path& record) {
  std::string body;
  std::vector<std::string> lines;
  if (!readFile(record, &body)) return lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Plans writing a file, with the folders missing above it and their record.
void planFile(Plan& plan, const fs::path& folder, const std::string& name, const std::string& content) {
  std::string file = text(folder / toPath(name));
  // The first plan for a file stands; a second call for the same one adds nothing.
  if (plan.planned(Kind::WriteFile, file) || plan.planned(Kind::LeaveFile, file)) return;
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from the folder to the nearest one that exists or is already planned, collecting the
  // missing ones deepest first. If Local exists but Local\Quelmoor does not, missing becomes
  // Local\Quelmoor\qelhost, Local\Quelmoor.
  for (fs::path p = folder; !plan.madeFolders.count(text(p)) && !fs::exists(p, ec); p = p.parent_path()) {
    // A root is its own parent, so a drive that does not exist would keep the loop going for ever.
    if (p == p.parent_path()) break;
    missing.push_back(p);
  }
  if (!missing.empty()) {
    fs::path anchor = missing.back().parent_path();
    if (!fs::is_directory(anchor, ec))
      throw Failure{"cannot create folder " + text(folder) + ": " + text(anchor) + " is not a folder"};
  } else if (!plan.madeFolders.count(text(folder)) && !fs::is_directory(folder, ec)) {
    throw Failure{"cannot write in " + text(folder) + ": it is not a folder"};
  }
  // Parents first, because create_directory makes one level only: Quelmoor, then Quelmoor\qelhost.
  std::reverse(missing.begin(), missing.end());
  for (const auto& m : missing) plan.add(Kind::MakeFolder, text(m));
  std::string old;
  // A file that already has this content is left alone, so repeating an install does not rewrite
  // its manifests.
  plan.add(readFile(folder / toPath(name), &old) && old == content ? Kind::LeaveFile : Kind::WriteFile, file, content);
  // Only the call that finds folders missing writes the record. For the next browser the same
  // folders are in madeFolders, missing is empty, and the record is not planned again.
  if (!missing.empty()) {
    std::vector<std::string> lines;
    for (const auto& m : missing) lines.push_back(text(m));
    plan.add(Kind::WriteFile, text(folder / toPath(std::string(kFolderRecordName))), joinLines(lines));
  }
}

// Plans the key with the parents it lacks; the ones made are returned.
std::vector<std::string> planKey(Plan& plan, Registry& reg, const std::string& key) {
  std::vector<std::string> missing;
  // Stops at the first key that exists or that an earlier browser's plan will create. With only
  // Software\Google present, Chrome needs Software\Google\Chrome, then NativeMessagingHosts below
  // it, then the host's key; the reversal below puts them in that order.
  for (std::string k = key; !k.empty() && !plan.madeKeys.count(k) && !reg.keyExists(plan.hive, k); k = parentKey(k))
    missing.push_back(k);
  std::reverse(missing.begin(), missing.end());
  for (const auto& k : missing) plan.add(Kind::CreateKey, k);
  return missing;
}

// What it takes to reverse one finished action. old is the file's text or the key's default value
// from before; when it is unset, undoing a write or a set means removing what was put there.
struct Undo {
  Kind kind;
  std::string path;
  std::optional<std::string> old;
};

// Carries out one plan for one hive. If a step fails, the finished ones are undone and Failure is
// thrown, so the caller gets a report only for a plan that went through. Errors during the undoing
// are ignored and the remaining steps are still tried.
class Executor {
 public:
  Executor(Registry& reg, RegistryHive hive) : reg_(reg), hive_(hive) {}

  std::vector<std::string> run(const Plan& plan) {
    std::vector<std::string> report;
    for (const auto& a : plan.actions) {
      std::string error, line;
      Undo u{a.kind, a.path, std::nullopt};
      bool ok = true;
      std::string verb;
      std::error_code ec;
      switch (a.kind) {
        case Kind::MakeFolder:
          verb = "create folder";
          // create_directory returns false without an error code when the folder already exists.
          // That counts as a failure, so rollBack will not delete a folder that something else
          // made since the planning.
          ok = fs::create_directory(toPath(a.path), ec);
          line = "created folder " + a.path;
          break;
        case Kind::WriteFile: {
          verb = "write";
          std::string old;
          // Has to be read before the write replaces it.
          if (readFile(toPath(a.path), &old)) u.old = old;
          ok = writeFile(toPath(a.path), a.content, &error);
          line = "wrote " + a.path;
          break;
        }
        // Both Leave kinds skip the bookkeeping after the switch: there is nothing to undo.
        case Kind::LeaveFile: report.push_back("unchanged " + a.path); continue;
        case Kind::LeaveValue: report.push_back("unchanged " + keyText(hive_, a.path)); continue;
        case Kind::RemoveFile: {
          verb = "remove";
          std::string old;
          if (readFile(toPath(a.path), &old)) u.old = old;
          ok = fs::remove(toPath(a.path), ec);
          line = "removed " + a.path;
          break;
        }
        case Kind::RemoveFolder:
          verb = "remove folder";
          // Removes only an empty folder. If a file has appeared in it since the planning, this
          // step fails and the whole uninstall is undone.
          ok = fs::remove(toPath(a.path), ec);
          line = "removed folder " + a.path;
          break;
        case Kind::CreateKey:
          verb = "create key";
          ok = reg_.createKey(hive_, a.path, &error);
          line = "created key " + keyText(hive_, a.path);
          break;
        case Kind::SetValue:
          verb = "set the default value of";
          // As with files, the earlier value is fetched before it is replaced.
          u.old = reg_.defaultValue(hive_, a.path);
          ok = reg_.setDefaultValue(hive_, a.path, a.content, &error);
          line = "set " + keyText(hive_, a.path) + " to " + a.content;
          break;
        case Kind::DeleteValue:
          verb = "remove the default value of";
          u.old = reg_.defaultValue(hive_, a.path);
          ok = reg_.deleteDefaultValue(hive_, a.path, &error);
          line = "removed the default value of " + keyText(hive_, a.path);
          break;
        case Kind::DeleteKey:
          // Recorded parent keys may have been deleted by others in the meantime. The step is then
          // skipped and not noted as done, so rollBack does not create the key.
          if (!reg_.keyExists(hive_, a.path)) continue;  // gone already
          // Values or keys that others put there since keep the key.
          if (!reg_.keyIsEmpty(hive_, a.path)) {
            // Not a failure: the run goes on. Parents of this key that come later in the plan
            // still contain it and are left in the same way.
            report.push_back("left key " + keyText(hive_, a.path) + ": it holds what install did not write");
            continue;
          }
          verb = "remove key";
          ok = reg_.deleteKey(hive_, a.path, &error);
          line = "removed key " + keyText(hive_, a.path);
          break;
      }
      if (ok) {
        report.push_back(line);
        done_.push_back(std::move(u));
        continue;
      }
      // writeFile and the registry calls fill error, the filesystem calls fill ec. A call that
      // returned false without either gives just "failed".
      if (error.empty()) error = ec ? ec.message() : "failed";
      // The failing action itself is not in done_, so only completed steps are reversed.
      rollBack();
      std::string where = a.kind >= Kind::CreateKey ? keyText(hive_, a.path) : a.path;
      std::string hint = hive_ == RegistryHive::LocalMachine && a.kind >= Kind::CreateKey
                             ? " (registering for every user needs administrator rights: run it as administrator)"
                             : "";
      throw Failure{"cannot " + verb + " " + where + ": " + error + hint};
    }
    return report;
  }

 private:
  void rollBack() {
    std::string e;
    std::error_code ec;
    // Last step first: files leave a created folder before the folder goes, and a deleted key is
    // back before its default value is restored.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      switch (it->kind) {
        case Kind::MakeFolder:
        case Kind::RemoveFolder:
          if (it->kind == Kind::MakeFolder)
            fs::remove(toPath(it->path), ec);
          else
            fs::create_directory(toPath(it->path), ec);
          break;
        case Kind::WriteFile:
        case Kind::RemoveFile:
          if (it->old)
            writeFile(toPath(it->path), *it->old, &e);
          else
            fs::remove(toPath(it->path), ec);
          break;
        case Kind::CreateKey: reg_.deleteKey(hive_, it->path, &e); break;
        case Kind::DeleteKey: reg_.createKey(hive_, it->path, &e); break;
        case Kind::SetValue:
        case Kind::DeleteValue:
          if (it->old)
            reg_.setDefaultValue(hive_, it->path, *it->old, &e);
          else
            reg_.deleteDefaultValue(hive_, it->path, &e);
          break;
        case Kind::LeaveFile:
        case Kind::LeaveValue: break;
      }
    }
  }

  Registry& reg_;
  RegistryHive hive_;
  // The steps that succeeded, in the order they ran.
  std::vector<Undo> done_;
};

// Prints the plan without touching anything. Whether a key is empty is checked only when the plan
// runs, so a key listed here for removal may still be kept then.
void printDryRun(const Plan& plan, std::ostream& out) {
  for (const auto& a : plan.actions) {
    std::string key = keyText(plan.hive, a.path);
    switch (a.kind) {
      case Kind::MakeFolder: out << "would create folder " << a.path << "\n"; break;
      // The content follows in full and brings its own final newline.
      case Kind::WriteFile: out << "would write " << a.path << ":\n" << a.content; break;
      case Kind::LeaveFile: out << "would leave " << a.path << " unchanged\n"; break;
      case Kind::RemoveFile: out << "would remove " << a.path << "\n"; break;
      case Kind::RemoveFolder: out << "would remove folder " << a.path << "\n"; break;
      case Kind::CreateKey: out << "would create key " << key << "\n"; break;
      case Kind::SetValue: out << "would set " << key << " to " << a.content << "\n"; break;
      case Kind::LeaveValue: out << "would leave " << key << " unchanged\n"; break;
      case Kind::DeleteValue: out << "would remove the default value of " << key << "\n"; break;
      case Kind::DeleteKey: out << "would remove key " << key << "\n"; break;
    }
  }
}

// appData stays unset when LOCALAPPDATA is empty or not an absolute path; the code then has only
// the host's folder to work with.
struct Places {
  fs::path host;                    // qelhost.exe
  fs::path hostFolder;              // beside it
  std::optional<fs::path> appData;  // %LOCALAPPDATA%\Quelmoor\qelhost
};

Places places(const Options& o, const WindowsEnvironment& env) {
  if (!o.hostGiven && env.defaultHost.empty())
    throw UsageError{"no qelhost binary is installed beside this command: give its path with --host"};
  std::string given = o.hostGiven ? o.host : env.defaultHost;
  Places p;
  p.host = toPath(given);
  if (!p.host.is_absolute())
    throw UsageError{"host path '" + given + "' is not absolute" + (o.install ? ": browsers need an absolute path" : "")};
  // Install and uninstall compare paths as text, so both need one spelling:
  // C:\q\bin\..\qelhost.exe becomes C:\q\qelhost.exe.
  p.host = p.host.lexically_normal();
  p.hostFolder = p.host.parent_path();
  fs::path appData = toPath(env.localAppData);
  if (!env.localAppData.empty() && appData.is_absolute()) p.appData = appData / "Quelmoor" / "qelhost";
  return p;
}

// Called for install only. Uninstall must also work after the host itself has been deleted.
void checkHostFile(const Options& o, const Places& p) {
  std::error_code ec;
  if (!fs::exists(p.host, ec)) {
    if (o.hostGiven) throw UsageError{"host binary '" + text(p.host) + "' does not exist"};
    throw UsageError{"no qelhost binary at '" + text(p.host) + "': give its path with --host"};
  }
  if (!fs::is_regular_file(p.host, ec)) throw UsageError{"host binary '" + text(p.host) + "' is not an executable file"};
}

RegistryHive hiveOf(Scope s) { return s == Scope::System ? RegistryHive::LocalMachine : RegistryHive::CurrentUser; }

// Chooses the folder for the manifests, plans a manifest and a key for each browser, checks that
// the folders can be written, and only then executes. Returns 0 or throws UsageError or Failure.
int runInstall(const Options& o, const WindowsEnvironment& env, Registry& reg, std::ostream& out) {
  std::vector<std::string> chromiumIds, firefoxIds;
  std::vector<Browser> browsers = browsersForIds(o, kWindowsBrowsers, &chromiumIds, &firefoxIds);
  Places p = places(o, env);
  checkHostFile(o, p);
  auto canWrite = env.canWrite ? env.canWrite : probeWritable;

  // Beside the host the manifest names it by its file name alone.
  fs::path folder = p.hostFolder;
  std::string hostInManifest = text(p.host.filename());
  // The fallback folder belongs to one user, so a system-wide install fails here instead of
  // pointing every user's browser into it.
  if (!canWrite(text(p.hostFolder))) {
    if (o.scope == Scope::System)
      throw Failure{"cannot write in " + text(p.hostFolder) +
                    " (registering for every user needs administrator rights: run it as administrator)"};
    if (!p.appData)
      throw UsageError{"cannot write in " + text(p.hostFolder) +
                       ", and LOCALAPPDATA is not set to an absolute folder to put the manifests in"};
    folder = *p.appData;
    // Away from the host's folder a bare file name would point beside the manifest, so the full
    // path is needed.
    hostInManifest = text(p.host);
  }

  Plan plan;
  plan.hive = hiveOf(o.scope);
  std::vector<std::string> madeKeys;
  for (Browser b : browsers) {
    std::string manifest = text(folder / toPath(manifestFileName(b)));
    planFile(plan, folder, manifestFileName(b),
             manifestText(b, hostInManifest, b == Browser::Firefox ? firefoxIds : chromiumIds));
    std::string key = registryKey(b);
    // The host's own key goes on uninstall by its value; only those above it are recorded.
    for (const auto& k : planKey(plan, reg, key))
      if (k != key) madeKeys.push_back(keyText(plan.hive, k));
    // planKey has to come first so that the key exists when its value is set. A key without a
    // default value compares unequal to the manifest path and gets SetValue.
    plan.add(reg.defaultValue(plan.hive, key) == manifest ? Kind::LeaveValue : Kind::SetValue, key, manifest);
  }
  if (!madeKeys.empty()) {
    fs::path record = folder / toPath(std::string(kKeyRecordName));
    // The new keys are merged with those from earlier installs. After registering Chrome and later
    // Edge, the record must still list the parents made for Chrome, or uninstall would leave them
    // behind. Each line names its hive, so both scopes can share one record.
    std::vector<std::string> lines = recordLines(record);
    for (const auto& k : madeKeys)
      if (std::find(lines.begin(), lines.end(), k) == lines.end()) lines.push_back(k);
    plan.add(Kind::WriteFile, text(record), joinLines(lines));
  }
  // A dry run shows the plan also to a user who may not carry it out, then fails as the run would.
  if (o.dryRun) printDryRun(plan, out);
  // Catches an unwritable folder before the first change. Folders that the plan itself creates
  // cannot be tested yet; for those, the existing folder above the topmost one is tested instead.
  for (const auto& a : plan.actions) {
    if (a.kind != Kind::WriteFile && a.kind != Kind::MakeFolder) continue;
    std::string parent = text(toPath(a.path).parent_path());
    if (!plan.madeFolders.count(parent) && !canWrite(parent)) throw Failure{"cannot write in " + parent};
  }
  if (o.dryRun) return 0;
  // run returns its report only after the last step, so a failed install prints none of these
  // lines.
  for (const auto& line : Executor(reg, plan.hive).run(plan)) out << line << "\n";
  out << "registered " << kHostName << " (" << text(p.host) << ") for " << titles(browsers)
      << (o.scope == Scope::System ? ", system-wide" : ", for this user") << "\n";
  return 0;
}

// Compares whole path components, so C:\Quel is no ancestor of C:\Quelmoor. The second test
// refuses an empty path, which would otherwise match everything.
bool isSelfOrAncestor(const fs::path& a, const fs::path& b) {
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ai == a.end() && a.begin() != a.end();
}

// Strictly above: a key is not its own ancestor. The backslash test keeps Software\Goo from
// matching Software\Google.
bool isAncestorKey(const std::string& ancestor, const std::string& key) {
  return key.size() > ancestor.size() && key.compare(0, ancestor.size(), ancestor) == 0 && key[ancestor.size()] == '\\';
}

// Works downwards from the registry: first the host keys, then the manifests no key names any
// more, then recorded parent keys, and last the recorded folders. Each stage relies on what the
// earlier ones have put into the plan. Both possible manifest folders are searched, since install
// may have used either.
int runUninstall(const Options& o, const WindowsEnvironment& env, Registry& reg, std::ostream& out) {
  std::vector<Browser> browsers = o.browsers;
  if (browsers.empty()) browsers.assign(std::begin(kWindowsBrowsers), std::end(kWindowsBrowsers));
  Places p = places(o, env);
  std::vector<fs::path> folders{p.hostFolder};
  if (p.appData && *p.appData != p.hostFolder) folders.push_back(*p.appData);
  // A key is ours only if its value is exactly the path install would have written for this
  // browser in one of the two folders. Other values are reported and left alone.
  auto ourManifest = [&](Browser b, const std::string& value) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& f) { return text(f / toPath(manifestFileName(b))) == value; });
  };

  Plan plan;
  plan.hive = hiveOf(o.scope);
  std::vector<std::string> kept, removedHostKeys;
  for (Browser b : browsers) {
    std::string key = registryKey(b);
    if (!reg.keyExists(plan.hive, key)) continue;
    std::optional<std::string> value = reg.defaultValue(plan.hive, key);
    if (!value) continue;
    if (!ourManifest(b, *value)) {
      kept.push_back(keyText(plan.hive, key));
      continue;
    }
    // The value goes first; with it still there the key would not be empty and the Executor would
    // keep it.
    plan.add(Kind::DeleteValue, key);
    plan.add(Kind::DeleteKey, key);
    removedHostKeys.push_back(key);
  }

  // A manifest goes once no key of either hive names it any more.
  auto stillNamed = [&](const std::string& manifest) {
    for (RegistryHive h : {RegistryHive::CurrentUser, RegistryHive::LocalMachine})
      for (Browser b : kWindowsBrowsers) {
        std::string key = registryKey(b);
        if (h == plan.hive && plan.removedKeys.count(key)) continue;
        if (reg.keyExists(h, key) && reg.defaultValue(h, key) == manifest) return true;
      }
    return false;
  };
  for (const auto& folder : folders) {
    std::set<std::string> names;
    for (Browser b : browsers) names.insert(manifestFileName(b));
    for (const auto& name : names) {
      fs::path file = folder / toPath(name);
      std::string body;
      if (!readFile(file, &body) || stillNamed(text(file))) continue;
      std::string named = manifestHost(body);
      // The manifest must name this very host, either by full path or, in the host's own folder
      // only, by the bare file name that install writes there. In the other folder a bare name
      // would mean a different file.
      if (named != text(p.host) && !(folder == p.hostFolder && named == text(p.host.filename()))) {
        kept.push_back(text(file));
        continue;
      }
      plan.add(Kind::RemoveFile, text(file));
    }
    // The keys install made above the removed ones, deepest first.
    fs::path record = folder / toPath(std::string(kKeyRecordName));
    std::vector<std::string> lines = recordLines(record), left, made;
    const std::string prefix = std::string(platform::hiveName(plan.hive)) + "\\";
    for (const auto& line : lines) {
      // A line of the other hive gives an empty key, which is never above a removed one, so it
      // stays in the record.
      std::string key = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
      // Only parents of host keys removed in this run are taken. With Chrome and Edge recorded,
      // uninstalling Chrome alone rewrites the record with the Edge lines, ready for a later
      // uninstall.
      bool above = std::any_of(removedHostKeys.begin(), removedHostKeys.end(),
                               [&](const std::string& k) { return !key.empty() && isAncestorKey(key, k); });
      (above ? made : left).push_back(above ? key : line);
    }
    if (!made.empty()) {
      if (left.empty())
        plan.add(Kind::RemoveFile, text(record));
      else
        plan.add(Kind::WriteFile, text(record), joinLines(left));
      // A child key's text is longer than its parent's, so sorting by length puts children first.
      // Equal lengths are sorted by text, which brings duplicates together for the unique below.
      std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
      });
      made.erase(std::unique(made.begin(), made.end()), made.end());
      // The record in the other folder may already have planned the same key.
      for (const auto& k : made)
        if (!plan.removedKeys.count(k)) plan.add(Kind::DeleteKey, k);
    }
  }
  // The folders made for the manifests under %LOCALAPPDATA%, once nothing else is in them.
  if (p.appData) {
    fs::path record = *p.appData / toPath(std::string(kFolderRecordName));
    std::vector<std::string> made = recordLines(record);
    // Longest path first, so a folder is looked at before the one that contains it.
    std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::vector<Action> removals;
    // The files are still on disk while planning, so what the plan will remove is treated as gone
    // when testing whether a folder is empty. A key record that is rewritten rather than removed
    // is not in this set and keeps its folder.
    std::set<std::string> gone = plan.removedFiles;
    gone.insert(text(record));
    for (const auto& f : made) {
      fs::path folder = toPath(f);
      std::error_code ec;
      // The record is a plain text file, so a line counts only if it names the manifest folder or
      // one above it.
      if (!isSelfOrAncestor(folder, *p.appData) || !fs::is_directory(folder, ec)) continue;
      bool empty = true;
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (!gone.count(text(e.path()))) empty = false;
      // Every folder still to come contains this one and so cannot be empty either.
      if (!empty) break;
      removals.push_back({Kind::RemoveFolder, text(folder), {}});
      // Lets the parent count as empty: once Quelmoor\qelhost is planned to go, Quelmoor goes too
      // unless something else lies in it.
      gone.insert(text(folder));
    }
    if (!removals.empty()) {
      // The record lies inside the deepest folder, so it has to be removed before the folders. If
      // no folder can go, it stays for a later uninstall.
      plan.add(Kind::RemoveFile, text(record));
      for (auto& r : removals) plan.add(r.kind, r.path);
    }
  }

  for (const auto& k : kept) out << "left " << k << ": it registers another host\n";
  // Having nothing to remove is a success, so uninstall can be repeated.
  if (!plan.changes()) {
    out << "nothing to remove: " << kHostName << " is not registered for " << titles(browsers)
        << (o.scope == Scope::System ? " system-wide" : " for this user") << "\n";
    return 0;
  }
  if (o.dryRun) {
    printDryRun(plan, out);
    return 0;
  }
  for (const auto& line : Executor(reg, plan.hive).run(plan)) out << line << "\n";
  return 0;
}

}  // namespace

int runWindows(const std::vector<std::string>& args, const WindowsEnvironment& env, Registry& registry,
               std::ostream& out, std::ostream& err) {
  // Both commands return 0 or throw; neither returns an error status itself.
  return runCommandLine(args, kWindowsBrowsers, false, kUsage, out, err, [&](const Options& o) {
    return o.install ? runInstall(o, env, registry, out) : runUninstall(o, env, registry, out);
  });
}

}  // namespace qelinstall
