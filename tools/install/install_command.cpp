/*
 * Registers or unregisters the native-messaging host on Linux by writing or removing browser
 * manifests and, system-wide, a udev rule. Both commands first build a Plan by looking at the disk
 * without changing it, then check that the affected folders are writable, and only then call
 * execute, which rolls back its finished steps when one fails. The plan also tracks which paths it
 * will create and remove, so later planning steps can count on earlier ones that have not happened
 * yet. A record file left in a folder tells uninstall which folders install had to make.
 */
#include "tools/install/install_command.h"

#include "tools/install/arguments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>

namespace qelinstall {

namespace {

// "/srv/x//" becomes "/srv/x", but a lone "/" stays, so an absolute path never turns into an empty
// one.
std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool isAbsolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

}  // namespace

// Returns an empty string and sets *error when there is no folder to name. The system-wide paths
// are fixed and do not depend on the environment; the per-user ones need an absolute HOME even
// when XDG_CONFIG_HOME is set.
std::string manifestFolder(Browser browser, Scope scope, const Environment& env, std::string* error) {
  if (scope == Scope::System) {
    switch (browser) {
      case Browser::Chromium: return "/etc/chromium/native-messaging-hosts";
      case Browser::Chrome: return "/etc/opt/chrome/native-messaging-hosts";
      case Browser::Firefox: return "/usr/lib/mozilla/native-messaging-hosts";
    case Browser::Edge: break;
    }
  }
  if (!isAbsolute(env.home)) {
    *error = "HOME is not set to an absolute folder, so the per-user folders are unknown (or use --system)";
    return "";
  }
  std::string home = stripTrailingSlashes(env.home);
  // With "/" as home, joining would give "//.mozilla"; clearing it gives "/.mozilla". The same is
  // done for config below.
  if (home == "/") home.clear();
  // Chromium and Chrome keep their profiles under XDG_CONFIG_HOME; a relative value is ignored.
  std::string config = isAbsolute(env.xdgConfigHome) ? stripTrailingSlashes(env.xdgConfigHome) : home + "/.config";
  if (config == "/") config.clear();
  switch (browser) {
    case Browser::Chromium: return config + "/chromium/NativeMessagingHosts";
    case Browser::Chrome: return config + "/google-chrome/NativeMessagingHosts";
    case Browser::Firefox: return home + "/.mozilla/native-messaging-hosts";
    case Browser::Edge: break;
  }
  *error = "Microsoft Edge is not registered by this form of the command";
  return "";
}

namespace {

// Nothing ties this text to parseArgs, so a change to the options there has to be made here by
// hand as well.
constexpr const char* kUsage =
    "usage: qelhost-install install [--user | --system] [--browser NAME]... --extension-id ID...\n"
    "                               [--host PATH] [--root DIR] [--dry-run]\n"
    "       qelhost-install uninstall [--user | --system] [--browser NAME]... [--host PATH]\n"
    "                                 [--root DIR] [--dry-run]\n"
    "\n"
    "Registers qelhost as the native-messaging host com.quelmoor.qelhost for the given\n"
    "extensions, or removes what install wrote.\n"
    "\n"
    "  --user             for the user running the command (the default)\n"
    "  --system           for every user of this computer (needs root); also installs the\n"
    "                     udev rule that gives the logged-in user access to the receivers\n"
    "  --browser NAME     chromium, chrome or firefox; may be repeated. Default for install:\n"
    "                     each browser that an id of its kind was given for; for uninstall: all\n"
    "  --extension-id ID  an extension allowed to start the host; may be repeated. Chromium\n"
    "                     and Google Chrome ids are 32 letters a-p; Firefox add-on ids look\n"
    "                     like name@example.org or {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\n"
    "  --host PATH        the qelhost binary (default: the one installed with this command);\n"
    "                     for uninstall: remove only the manifests that start this binary\n"
    "  --root DIR         put every folder under DIR instead of / (for staging and tests)\n"
    "  --dry-run          print what would be written or removed, and change nothing\n";

// Follows symbolic links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the entry itself without following it, so a dangling symbolic link counts as present.
// planWrite then stops at such a link and reports it, where mkdir would fail on it later.
bool pathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Succeeds only for a regular file that can be read to its end, following symbolic links. The type
// is checked on the open descriptor, so it belongs to the very file being read. On failure *out
// may be untouched or hold a part, so callers must test the result first.
bool readFile(const std::string& p, std::string* out, mode_t* mode = nullptr) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (mode) *mode = st.st_mode & 07777;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// "/etc/udev" gives "/etc", "/etc" gives "/", and a name without a slash gives ".".
std::string parentOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Without a slash, find_last_of returns npos and adding 1 wraps to 0, so the whole name is
// returned.
std::string baseName(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

std::string errnoText(int e) { return std::strerror(e); }

// Writes the whole file under a temporary name in its folder and renames it
// into place, so a reader sees the old file or the new one, never a part.
bool writeAtomically(const std::string& path, const std::string& content, mode_t mode, int* err) {
  // The temporary file has to be in the target's own folder because rename cannot cross file
  // systems. For /a/b.json the template is /a/.b.json.XXXXXX.
  std::string tmp = parentOf(path) + "/." + baseName(path) + ".XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer ending in a
  // zero byte.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *err = errno;
    return false;
  }
  // errno is saved first, since close and unlink may overwrite it.
  auto fail = [&]() {
    *err = errno;
    ::close(fd);
    ::unlink(name.data());
    return false;
  };
  // mkstemp makes the file readable by its owner only. fchmod sets the wanted mode exactly, as the
  // umask does not apply to it.
  if (::fchmod(fd, mode) != 0) return fail();
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as failure; otherwise the loop might never end.
    if (n <= 0) return fail();
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail();
  // Does not go through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    *err = errno;
    ::unlink(name.data());
    return false;
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    *err = errno;
    ::unlink(name.data());
    return false;
  }
  // Syncing the folder makes the rename itself durable. The new file is already in place by now,
  // so a failure here is not reported.
  int dfd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

enum class Kind { MakeFolder, WriteFile, Unchanged, RemoveFile, RemoveFolder };

// The path already includes the --root prefix, and content is used only by WriteFile.
struct Action {
  Kind kind;
  std::string path;
  std::string content;
};

// Actions run in the order they were added. The two sets let planning see the effect of earlier
// actions while the disk is still untouched.
struct Plan {
  std::vector<Action> actions;
  std::set<std::string> created;  // folders this plan makes
  std::set<std::string> removed;  // paths this plan removes

  void add(Kind k, std::string path, std::string content = {}) {
    // Both inserts copy the path and must stay ahead of the push_back, which moves it away.
    if (k == Kind::MakeFolder) created.insert(path);
    if (k == Kind::RemoveFile || k == Kind::RemoveFolder) removed.insert(path);
    actions.push_back({k, std::move(path), std::move(content)});
  }
  bool changes() const {
    return std::any_of(actions.begin(), actions.end(), [](const Action& a) { return a.kind != Kind::Unchanged; });
  }
};

// Plain joining works because checkedRoot returns either nothing or a path without a trailing
// slash, and `path` starts with one: "/tmp/stage" and "/etc" give "/tmp/stage/etc".
std::string withRoot(const std::string& root, const std::string& path) { return root + path; }

// Plans writing `content` to folder/name, making the folders that are missing
// and recording them so that uninstall can take them away again.
void planWrite(Plan& plan, const std::string& root, const std::string& folder, const std::string& name,
               const std::string& content) {
  std::vector<std::string> missing;  // real paths, deepest first
  std::string p = folder;
  // Climbs until a folder exists, is already planned, or is "/". If only /etc exists,
  // /etc/opt/chrome/native-messaging-hosts yields three missing folders and stops at /etc. The
  // entries are kept without the root prefix.
  while (p != "/" && !plan.created.count(withRoot(root, p)) && !pathExists(withRoot(root, p))) {
    missing.push_back(p);
    p = parentOf(p);
  }
  std::string anchor = withRoot(root, p);
  // A folder planned earlier is not on disk yet, so only other anchors are tested there.
  if (!plan.created.count(anchor) && !isDirectory(anchor))
    throw Failure{"cannot create folder " + withRoot(root, folder) + ": " + anchor + " is not a folder"};
  // Parents must come first, because mkdir makes one level at a time.
  std::reverse(missing.begin(), missing.end());
  for (const auto& m : missing) plan.add(Kind::MakeFolder, withRoot(root, m));

  std::string file = withRoot(root, folder + "/" + name);
  std::string old;
  // A file can match only if its folder already exists. Only the content is compared, so a file
  // with equal text but another mode is left as it is.
  if (missing.empty() && readFile(file, &old) && old == content)
    plan.add(Kind::Unchanged, file);
  else
    plan.add(Kind::WriteFile, file, content);

  // Written only when this plan makes folders, so folders that were there before are not recorded,
  // and an existing record is not replaced by a later install that finds its folder in place.
  if (!missing.empty()) {
    std::string record;
    for (const auto& m : missing) record += m + "\n";
    plan.add(Kind::WriteFile, withRoot(root, folder + "/" + std::string(kFolderRecordName)), record);
  }
}

// Whether a file found where install writes is one to remove; empty: any.
using IsOurs = std::function<bool(const std::string& text)>;

// Plans removing folder/name and the folders that install recorded for it;
// a file that `ours` disowns stays, with its folders, and is listed in *kept.
void planRemove(Plan& plan, const std::string& root, const std::string& folder, const std::string& name,
                std::vector<std::string>* recordedFolders, const IsOurs& ours = {},
                std::vector<std::string>* kept = nullptr) {
  std::string file = withRoot(root, folder + "/" + name);
  struct stat st;
  // lstat makes a symbolic link count as a file to remove, even a dangling one; a folder of that
  // name is passed over.
  if (::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    std::string text;
    // A file that cannot be read counts as disowned. Returning here also skips the record, so the
    // folders around a kept file stay.
    if (ours && !(readFile(file, &text) && ours(text))) {
      if (kept) kept->push_back(file);
      return;
    }
    plan.add(Kind::RemoveFile, file);
  }
  std::string recordPath = withRoot(root, folder + "/" + std::string(kFolderRecordName));
  std::string record;
  // Without a record the folders are not known to come from install, so none are proposed for
  // removal.
  if (!readFile(recordPath, &record)) return;
  plan.add(Kind::RemoveFile, recordPath);
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    // Only the folder itself and its parents can have been made for it.
    bool ancestorOrSelf = line == folder || (!line.empty() && folder.rfind(line + "/", 0) == 0);
    // For /etc/chromium/native-messaging-hosts the line /etc/chromium passes, while /etc/chro and
    // /etc/opt do not. A damaged or edited record therefore cannot name an unrelated folder.
    if (ancestorOrSelf && line != "/") recordedFolders->push_back(withRoot(root, line));
  }
}

// Adds the recorded folders that will be empty once the plan has run, deepest first.
void planRemoveFolders(Plan& plan, std::vector<std::string> folders) {
  // A child's path is longer than its parent's, so sorting by length handles children first.
  // Breaking ties by name puts duplicates side by side, which unique needs.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders) {
    DIR* d = ::opendir(f.c_str());
    if (!d) continue;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // An entry counts as gone if this plan removes it. Once a child folder is added below, it is
      // in `removed` too, so its parent can be found empty in a later round.
      if (!plan.removed.count(f + "/" + n)) {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    if (empty) plan.add(Kind::RemoveFolder, f);
  }
}

// Every folder whose entries the plan changes must be writable before anything is done.
void checkWritable(const Plan& plan, Scope scope) {
  std::set<std::string> checked;
  for (const auto& a : plan.actions) {
    if (a.kind == Kind::Unchanged) continue;
    std::string parent = parentOf(a.path);
    // A folder the plan creates cannot be tested yet; its own MakeFolder action leads to a test of
    // the parent instead. Each remaining folder is tested once.
    if (plan.created.count(parent) || !checked.insert(parent).second) continue;
    // Adding or removing an entry takes both write and search permission on the folder.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      std::string text = "cannot write in " + parent + ": " + errnoText(errno);
      if (scope == Scope::System && ::geteuid() != 0) text += " (system-wide registration needs root: try sudo)";
      throw Failure{text};
    }
  }
}

// What is needed to reverse one finished action. `mode` belongs to the old file, or to the folder
// for RemoveFolder.
struct Undo {
  Kind kind = Kind::Unchanged;
  std::string path;
  bool hadOld = false;
  std::string old;
  std::string linkTarget;  // a removed symbolic link comes back as one
  mode_t mode = 0644;
};

void rollBack(std::vector<Undo>& done) {
  // Goes backwards, so new files leave a folder before its rmdir, and a removed folder is back
  // before the files that were in it.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    int e = 0;
    switch (it->kind) {
      case Kind::MakeFolder: ::rmdir(it->path.c_str()); break;
      case Kind::WriteFile:
        if (it->hadOld)
          writeAtomically(it->path, it->old, it->mode, &e);
        else
          ::unlink(it->path.c_str());
        break;
      case Kind::RemoveFile:
        if (!it->linkTarget.empty()) {
          // Best effort, as every step of the roll-back: the rest is undone all the same.
          [[maybe_unused]] const int ignored = ::symlink(it->linkTarget.c_str(), it->path.c_str());
        } else
          writeAtomically(it->path, it->old, it->mode, &e);
        break;
      case Kind::RemoveFolder:
        // mkdir applies the umask, so chmod restores the exact old mode.
        if (::mkdir(it->path.c_str(), it->mode) == 0) ::chmod(it->path.c_str(), it->mode);
        break;
      case Kind::Unchanged: break;
    }
  }
}

// Carries the plan out; on any failure undoes what it did and throws.
std::vector<std::string> execute(const Plan& plan) {
  // Collected instead of printed, so a run that fails and is rolled back does not claim to have
  // written anything.
  std::vector<std::string> report;
  std::vector<Undo> done;
  for (const auto& a : plan.actions) {
    Undo u;
    u.kind = a.kind;
    u.path = a.path;
    int e = 0;
    bool ok = true;
    std::string verb;
    switch (a.kind) {
      case Kind::MakeFolder: {
        verb = "create folder";
        bool made = ::mkdir(a.path.c_str(), 0755) == 0;
        ok = made && ::chmod(a.path.c_str(), 0755) == 0;  // not narrowed by the umask
        e = errno;
        // A step that fails is not in `done` and rollBack will not see it, so the half-made folder
        // is removed here. errno was saved before this rmdir could change it.
        if (made && !ok) ::rmdir(a.path.c_str());
        if (ok) report.push_back("created folder " + a.path);
        break;
      }
      case Kind::WriteFile:
        verb = "write";
        // The old content and mode must be read before the file is replaced, as they are what
        // rollBack restores.
        u.hadOld = readFile(a.path, &u.old, &u.mode);
        ok = writeAtomically(a.path, a.content, 0644, &e);
        if (ok) report.push_back("wrote " + a.path);
        break;
      case Kind::Unchanged:
        report.push_back("unchanged " + a.path);
        // Skips `done`, since there is nothing to undo.
        continue;
      case Kind::RemoveFile: {
        verb = "remove";
        struct stat st;
        // unlink removes the link and not its target, so the target's name is what must be
        // remembered.
        if (::lstat(a.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          std::vector<char> target(4096);
          ssize_t n = ::readlink(a.path.c_str(), target.data(), target.size());
          if (n > 0) u.linkTarget.assign(target.data(), static_cast<size_t>(n));
        } else {
          u.hadOld = readFile(a.path, &u.old, &u.mode);
        }
        ok = ::unlink(a.path.c_str()) == 0;
        e = errno;
        if (ok) report.push_back("removed " + a.path);
        break;
      }
      case Kind::RemoveFolder: {
        verb = "remove folder";
        struct stat st;
        if (::stat(a.path.c_str(), &st) == 0) u.mode = st.st_mode & 07777;
        ok = ::rmdir(a.path.c_str()) == 0;
        e = errno;
        if (ok) report.push_back("removed folder " + a.path);
        break;
      }
    }
    if (!ok) {
      rollBack(done);
      throw Failure{"cannot " + verb + " " + a.path + ": " + errnoText(e)};
    }
    done.push_back(std::move(u));
  }
  return report;
}

// Walks the same plan that execute would, so the preview shows the same paths in the same order.
void printDryRun(const Plan& plan, std::ostream& out) {
  for (const auto& a : plan.actions) {
    switch (a.kind) {
      case Kind::MakeFolder: out << "would create folder " << a.path << "\n"; break;
      case Kind::WriteFile: out << "would write " << a.path << ":\n" << a.content; break;
      case Kind::Unchanged: out << "would leave " << a.path << " unchanged\n"; break;
      case Kind::RemoveFile: out << "would remove " << a.path << "\n"; break;
      case Kind::RemoveFolder: out << "would remove folder " << a.path << "\n"; break;
    }
  }
}

constexpr const char* kUdevFolder = "/etc/udev/rules.d";
// Where a package or `cmake --install` puts the same rule; a copy in /etc is then not needed.
constexpr const char* kPackagedUdevFolders[] = {"/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                                "/usr/local/lib/udev/rules.d"};

// Returns the first packaged copy whose text equals the rule exactly, root prefix included. A copy
// with different text does not count, so install still plans its own in /etc.
std::string packagedUdevRule(const std::string& root) {
  for (const char* folder : kPackagedUdevFolders) {
    std::string path = withRoot(root, std::string(folder) + "/" + std::string(kUdevRuleName));
    std::string text;
    if (readFile(path, &text) && text == udevRuleText()) return path;
  }
  return "";
}

// The path goes into the manifest as given and is checked as given, without the --root prefix.
// Symbolic links are followed, and the execute permission is tested for the user running the
// command.
std::string checkedHost(const Options& o, const Environment& env) {
  std::string host = o.hostGiven ? o.host : env.defaultHost;
  if (!o.hostGiven && host.empty()) throw UsageError{"no qelhost binary is installed beside this command: give its path with --host"};
  if (!isAbsolute(host)) throw UsageError{"host path '" + host + "' is not absolute: browsers need an absolute path"};
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    if (o.hostGiven) throw UsageError{"host binary '" + host + "' does not exist"};
    throw UsageError{"no qelhost binary at '" + host + "': give its path with --host"};
  }
  if (!S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0)
    throw UsageError{"host binary '" + host + "' is not an executable file"};
  return host;
}

// No --root and --root / both give an empty prefix; "/srv/stage/" gives "/srv/stage".
std::string checkedRoot(const Options& o) {
  if (o.root.empty()) return "";
  if (!isAbsolute(o.root)) throw UsageError{"--root '" + o.root + "' is not an absolute path"};
  if (!isDirectory(o.root)) throw UsageError{"--root '" + o.root + "' is not a folder"};
  std::string root = stripTrailingSlashes(o.root);
  return root == "/" ? "" : root;
}

// Turns the empty result into a UsageError, so a bad HOME ends with exit status 2 before anything
// is changed.
std::string folderFor(Browser b, Scope scope, const Environment& env) {
  std::string error;
  std::string folder = manifestFolder(b, scope, env, &error);
  if (folder.empty()) throw UsageError{error};
  return folder;
}

int runInstall(const Options& o, const Environment& env, std::ostream& out) {
  std::vector<std::string> chromiumIds, firefoxIds;
  std::vector<Browser> browsers = browsersForIds(o, kAllBrowsers, &chromiumIds, &firefoxIds);
  std::string host = checkedHost(o, env);
  std::string root = checkedRoot(o);
  const std::string file = std::string(kHostName) + ".json";

  // All browsers share one plan: if ~/.config is missing, the first browser plans it and the next
  // finds it in `created` instead of planning it twice.
  Plan plan;
  for (Browser b : browsers)
    planWrite(plan, root, folderFor(b, o.scope, env), file,
              manifestText(b, host, b == Browser::Firefox ? firefoxIds : chromiumIds));
  std::string packagedRule;
  if (o.scope == Scope::System) {
    packagedRule = packagedUdevRule(root);
    if (packagedRule.empty()) planWrite(plan, root, kUdevFolder, std::string(kUdevRuleName), std::string(udevRuleText()));
  }
  // A dry run shows the plan also to a user who may not carry it out, then fails as the run would.
  if (o.dryRun) printDryRun(plan, out);
  checkWritable(plan, o.scope);

  if (o.dryRun) {
    if (!packagedRule.empty()) out << "udev rule already in place: " << packagedRule << "\n";
    return 0;
  }
  // execute finishes before the first line is printed.
  for (const auto& line : execute(plan)) out << line << "\n";
  out << "registered " << kHostName << " (" << host << ") for " << titles(browsers)
      << (o.scope == Scope::System ? ", system-wide" : ", for this user") << "\n";
  if (!packagedRule.empty()) out << "udev rule already in place: " << packagedRule << "\n";
  // An unchanged rule has another kind, so the hint about plugging in again appears only when the
  // rule was really written.
  bool wroteRule = std::any_of(plan.actions.begin(), plan.actions.end(), [](const Action& a) {
    return a.kind == Kind::WriteFile && baseName(a.path) == kUdevRuleName;
  });
  if (wroteRule)
    out << "receivers that are plugged in now get the new access rule when plugged in again "
           "(or after: udevadm trigger --subsystem-match=hidraw)\n";
  return 0;
}

int runUninstall(const Options& o, const Environment& env, std::ostream& out) {
  std::string root = checkedRoot(o);
  std::vector<Browser> browsers = o.browsers;
  if (browsers.empty()) browsers.assign(std::begin(kAllBrowsers), std::end(kAllBrowsers));
  const std::string file = std::string(kHostName) + ".json";

  // With --host, only the manifests that start that host are removed: a
  // package's removal must not take away another build's registration.
  IsOurs registersHost;
  if (o.hostGiven) {
    if (!isAbsolute(o.host)) throw UsageError{"host path '" + o.host + "' is not absolute"};
    // Compares the path text exactly, so another spelling of the same binary does not match. Text
    // that is not a manifest gives an empty path, which cannot equal the absolute host.
    registersHost = [host = o.host](const std::string& text) { return manifestHost(text) == host; };
  }
  Plan plan;
  std::vector<std::string> folders, kept;
  for (Browser b : browsers) planRemove(plan, root, folderFor(b, o.scope, env), file, &folders, registersHost, &kept);
  if (o.scope == Scope::System) {
    // The device rule goes with the last system-wide registration, and only
    // as install wrote it: a rule edited since is the administrator's.
    bool anyLeft = false;
    // Looks at every browser, not only the chosen ones. With Chromium and Firefox both registered,
    // removing only Firefox leaves Chromium's manifest outside `removed`, so the rule stays.
    for (Browser b : kAllBrowsers) {
      std::string manifest = withRoot(root, folderFor(b, Scope::System, env) + "/" + file);
      if (pathExists(manifest) && !plan.removed.count(manifest)) anyLeft = true;
    }
    if (!anyLeft)
      planRemove(plan, root, kUdevFolder, std::string(kUdevRuleName), &folders,
                 [](const std::string& text) { return text == udevRuleText(); }, &kept);
  }
  // Must follow every planRemove call, because a folder is judged empty by the complete set of
  // planned removals.
  planRemoveFolders(plan, folders);
  for (const auto& k : kept)
    out << "left " << k << ": "
        << (baseName(k) == kUdevRuleName ? "changed since install wrote it" : "it registers another host") << "\n";
  // Only planned removals count here; files that were kept have been listed above, and the exit
  // status is still 0.
  if (!plan.changes()) {
    out << "nothing to remove: " << kHostName << " is not registered for " << titles(browsers)
        << (o.scope == Scope::System ? " system-wide" : " for this user") << "\n";
    return 0;
  }
  if (o.dryRun) printDryRun(plan, out);
  // Comes after the preview, so a dry run shows the plan and still fails when the folders are not
  // writable.
  checkWritable(plan, o.scope);
  if (o.dryRun) return 0;
  for (const auto& line : execute(plan)) out << line << "\n";
  return 0;
}

}  // namespace

// Both commands run inside runCommandLine, which turns what they throw into messages and exit
// statuses. --root is accepted here.
int run(const std::vector<std::string>& args, const Environment& env, std::ostream& out, std::ostream& err) {
  return runCommandLine(args, kAllBrowsers, true, kUsage, out, err, [&](const Options& o) {
    return o.install ? runInstall(o, env, out) : runUninstall(o, env, out);
  });
}

}  // namespace qelinstall
