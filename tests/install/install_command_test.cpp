// qelhost-install against a temporary root: what it writes for each browser
// and scope, that uninstall takes exactly that away, that a dry run writes
// nothing, and what each bad argument is told.
#include "tests/install/install_test_support.h"
#include "tools/install/install_command.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qelinstall::Browser;
using namespace installtest;
using qelinstall::Scope;

namespace {

// Chromium and Chrome ids are 32 letters a-p, and add-on ids look like name@domain. The two shapes
// never overlap, so the tests can hand over an id without --browser and still expect particular
// browsers to be registered.
constexpr const char* kChromiumId = "ghmhihgabaogcjmodnpaegmpiphpobcd";
constexpr const char* kOtherChromiumId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kFirefoxId = "quiz@quelmoor.example";
// A path as the command sees it, not a folder on the test machine: with --root, everything meant
// for this home lands in root_ + "/home/teacher".
constexpr const char* kHome = "/home/teacher";

// Runs the command in-process through qelinstall::run against a new temporary root for each test.
// Only the command and the test itself write below root_, so comparing treeOf(root_) with an empty
// set, or with an earlier copy, shows exactly what a run changed.
class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qelhost-install-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    root_ = work_ / "root";
    fs::create_directory(root_);
    // The host sits beside root_, not in it; otherwise it would show up in each tree comparison
    // and "nothing left behind" could never be an empty set.
    host_ = (work_ / "qelhost").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its mode is set. It is created without execute bits, and install refuses a host that is not
    // executable, hence the permissions call that follows.
    std::ofstream(host_) << "#!/bin/sh\n";
    fs::permissions(host_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // Only the home is filled in. Tests that need xdgConfigHome or defaultHost set them on env_
    // before they call run().
    env_.home = kHome;
  }
  void TearDown() override { fs::remove_all(work_); }

  // {"uninstall", "--system"} becomes {"uninstall", "--root", ROOT, "--system"}. An empty list,
  // --help or an unknown command goes through untouched, so those cases test exactly the arguments
  // they list.
  Result run(std::vector<std::string> args) {
    // Right after the command, so that a case's own --root comes later and counts.
    if (!args.empty() && (args[0] == "install" || args[0] == "uninstall"))
      args.insert(args.begin() + 1, {"--root", root_.string()});
    std::ostringstream out, err;
    int code = qelinstall::run(args, env_, out, err);
    return {code, out.str(), err.str()};
  }
  // Puts --host host_ ahead of the extra arguments. Tests about a default host or about a second
  // host call run() directly, because this --host would get in their way.
  Result install(std::vector<std::string> extra) {
    std::vector<std::string> args{"install", "--host", host_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Joins the strings instead of using operator/: root_ / "/etc/x" would give "/etc/x", since an
  // absolute right-hand side replaces the left, and the tests would then look at the real system.
  fs::path under(const std::string& realPath) const { return root_.string() + realPath; }

  fs::path work_, root_;
  std::string host_;
  qelinstall::Environment env_;
};

// ---- browser x scope -------------------------------------------------------

struct Target {
  const char* browser;
  Scope scope;
  // Must have the form this browser accepts, since installTarget() passes it together with
  // --browser.
  const char* id;
  const char* manifest;  // where that browser reads it, as a real path
};

// Some tests pick rows by index, so the order matters: 0 to 2 are chromium, chrome and firefox per
// user, 3 to 5 the same three system-wide. Add new rows at the end, or adjust those indices.
const Target kTargets[] = {
    {"chromium", Scope::User, kChromiumId, "/home/teacher/.config/chromium/NativeMessagingHosts/com.quelmoor.qelhost.json"},
    {"chrome", Scope::User, kChromiumId, "/home/teacher/.config/google-chrome/NativeMessagingHosts/com.quelmoor.qelhost.json"},
    {"firefox", Scope::User, kFirefoxId, "/home/teacher/.mozilla/native-messaging-hosts/com.quelmoor.qelhost.json"},
    {"chromium", Scope::System, kChromiumId, "/etc/chromium/native-messaging-hosts/com.quelmoor.qelhost.json"},
    {"chrome", Scope::System, kChromiumId, "/etc/opt/chrome/native-messaging-hosts/com.quelmoor.qelhost.json"},
    {"firefox", Scope::System, kFirefoxId, "/usr/lib/mozilla/native-messaging-hosts/com.quelmoor.qelhost.json"},
};

constexpr const char* kUdevRule = "/etc/udev/rules.d/70-qelhost-receivers.rules";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Target.
// Failures then say "chrome system" instead of dumping the struct's bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.browser << (t.scope == Scope::System ? " system" : " user"); }

// Each TEST_P on this fixture runs once per row of kTargets, with its own temporary root, because
// SetUp comes from InstallCommand.
class EachTarget : public InstallCommand, public ::testing::WithParamInterface<Target> {
 protected:
  // Exactly three entries, in this order: the reinstall test takes them by index.
  std::vector<std::string> targetArgs() const {
    const Target& t = GetParam();
    return {"--browser", t.browser, t.scope == Scope::System ? "--system" : "--user"};
  }
  Result installTarget(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = targetArgs();
    args.push_back("--extension-id");
    args.push_back(GetParam().id);
    args.insert(args.end(), extra.begin(), extra.end());
    return install(args);
  }
  // Leaves out --host on purpose: with it, uninstall removes only manifests that start that host,
  // which has a test of its own.
  Result uninstallTarget(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"uninstall"};
    for (auto& a : targetArgs()) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  bool firefox() const { return std::string(GetParam().browser) == "firefox"; }
};

TEST_P(EachTarget, InstallWritesTheManifestWhereTheBrowserLooks) {
  const Target& t = GetParam();
  Result r = installTarget();
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("", r.err);

  fs::path manifest = under(t.manifest);
  ASSERT_TRUE(fs::is_regular_file(manifest)) << r.out;
  struct stat st;
  ASSERT_EQ(0, ::stat(manifest.c_str(), &st));
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0644 and not merely readable.
  EXPECT_EQ(0644u, st.st_mode & 07777) << "browsers of every user must be able to read it";

  Json::Value m = parseJson(readText(manifest));
  EXPECT_EQ("com.quelmoor.qelhost", m["name"].asString());
  // The path is the host as it was given, without the root in front: --root moves where files are
  // written, not what they say.
  EXPECT_EQ(host_, m["path"].asString());
  EXPECT_EQ('/', m["path"].asString().front());
  EXPECT_EQ("stdio", m["type"].asString());
  EXPECT_FALSE(m["description"].asString().empty());
  // Comparing whole arrays also catches an additional or repeated entry, which a search for the id
  // would miss.
  Json::Value expected(Json::arrayValue);
  if (firefox()) {
    expected.append(kFirefoxId);
    EXPECT_EQ(expected, m["allowed_extensions"]);
    EXPECT_FALSE(m.isMember("allowed_origins"));
  } else {
    expected.append(std::string("chrome-extension://") + kChromiumId + "/");
    EXPECT_EQ(expected, m["allowed_origins"]);
    EXPECT_FALSE(m.isMember("allowed_extensions"));
  }

  // Besides the manifest: the folders made for it, their record and, system-wide, the device rule.
  std::set<std::string> files;
  // treeOf lists paths relative to the root and ends folders with a slash. Folders are skipped
  // here, and "etc/chromium/x.json" becomes "/etc/chromium/x.json" to match the real paths in
  // kTargets.
  for (const auto& p : treeOf(root_))
    if (p.back() != '/') files.insert("/" + p);
  // The record of created folders lies in the same folder as the manifest. Uninstall depends on it
  // to tell install's folders from those that were there before.
  std::set<std::string> want{t.manifest, fs::path(t.manifest).parent_path().string() + "/.com.quelmoor.qelhost.folders"};
  if (t.scope == Scope::System) {
    want.insert(kUdevRule);
    want.insert("/etc/udev/rules.d/.com.quelmoor.qelhost.folders");
    EXPECT_EQ(readText(QELHOST_SOURCE_DIR "/packaging/udev/70-qelhost-receivers.rules"), readText(under(kUdevRule)));
  }
  // Equality works both ways: a missing file fails, and so does a stray one such as a leftover
  // temporary file.
  EXPECT_EQ(want, files);
}

TEST_P(EachTarget, UninstallLeavesNothingBehind) {
  ASSERT_EQ(0, installTarget().code);
  Result r = uninstallTarget();
  EXPECT_EQ(0, r.code) << r.err;
  // The tree includes folders, so this also requires that each parent made on the way, such as
  // home/teacher/.config, is gone.
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_)) << r.out;

  // A second uninstall finds no manifest and still succeeds, so removal can be repeated without
  // harm.
  r = uninstallTarget();
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("nothing to remove")) << r.out;
}

TEST_P(EachTarget, DryRunPrintsTheManifestAndWritesNothing) {
  Result r = installTarget({"--dry-run"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_));
  EXPECT_NE(std::string::npos, r.out.find("would write " + under(GetParam().manifest).string() + ":\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(GetParam().id)) << r.out;
  // The blanks around the colon are JsonCpp's own formatting, so a change of writer settings shows
  // up here.
  EXPECT_NE(std::string::npos, r.out.find("\"path\" : \"" + host_ + "\"")) << r.out;
  // Compares two truth values: the rule must be mentioned for a system-wide install and must not
  // be for a per-user one.
  EXPECT_EQ(GetParam().scope == Scope::System, r.out.find(kUdevRule) != std::string::npos) << r.out;

  // The second half needs a real installation, because a dry uninstall with nothing installed
  // would have nothing to announce.
  ASSERT_EQ(0, installTarget().code);
  std::set<std::string> installed = treeOf(root_);
  r = uninstallTarget({"--dry-run"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("would remove " + under(GetParam().manifest).string() + "\n")) << r.out;
  EXPECT_EQ(installed, treeOf(root_));
}

TEST_P(EachTarget, UninstallKeepsWhatWasThereBefore) {
  // The browser's own folder exists already, with a file of its own and an empty hosts folder.
  fs::path folder = under(GetParam().manifest).parent_path();
  // The hosts folder is left empty on purpose. After uninstall it is empty again, and removing
  // folders merely because they are empty would take away one that install did not make.
  fs::create_directories(folder);
  std::ofstream(folder.parent_path() / "Preferences") << "{}";
  std::set<std::string> before = treeOf(root_);

  ASSERT_EQ(0, installTarget().code);
  EXPECT_FALSE(fs::exists(folder / ".com.quelmoor.qelhost.folders")) << "no folder was made for it";
  ASSERT_EQ(0, uninstallTarget().code);
  // System-wide, the device rule's folders were made by install, so they go again too.
  EXPECT_EQ(before, treeOf(root_));
}

TEST_P(EachTarget, ReinstallReplacesTheIdsAndSameInstallChangesNothing) {
  ASSERT_EQ(0, installTarget().code);
  // For Firefox the replacement is a GUID, so the other accepted form of add-on id gets installed
  // too.
  std::string other = firefox() ? "{2c7a1b4e-5f60-4d1e-9a3b-7c8d9e0f1a2b}" : kOtherChromiumId;
  Result r = install({targetArgs()[0], targetArgs()[1], targetArgs()[2], "--extension-id", other});
  ASSERT_EQ(0, r.code) << r.err;
  Json::Value m = parseJson(readText(under(GetParam().manifest)));
  Json::Value list = m[firefox() ? "allowed_extensions" : "allowed_origins"];
  ASSERT_EQ(1u, list.size());
  EXPECT_NE(std::string::npos, list[0].asString().find(other));

  r = install({targetArgs()[0], targetArgs()[1], targetArgs()[2], "--extension-id", other});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("unchanged " + under(GetParam().manifest).string())) << r.out;
  // No file at all may be reported as written the second time, which system-wide covers the device
  // rule as well as the manifest.
  EXPECT_EQ(std::string::npos, r.out.find("wrote ")) << r.out;

  // Only the first install made the folders. If a later install replaced their record with an
  // empty one, uninstall would leave them behind and the next check would fail.
  ASSERT_EQ(0, uninstallTarget().code);
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_));
}

// GoogleTest allows only letters, digits and underscores in these names and needs them unique,
// hence "chromium_system" and not the text from PrintTo.
std::string targetName(const ::testing::TestParamInfo<Target>& info) {
  return std::string(info.param.browser) + (info.param.scope == Scope::System ? "_system" : "_user");
}

INSTANTIATE_TEST_SUITE_P(BrowserByScope, EachTarget, ::testing::ValuesIn(kTargets), targetName);

// ---- several browsers at once -------------------------------------------------

TEST_F(InstallCommand, IdsChooseTheBrowsersWhenNoneIsNamed) {
  // Three different ids, one given twice, and no --browser. The Chromium ids select both Chromium
  // and Chrome, the add-on id selects Firefox, and without --system the scope is per user.
  Result r = install({"--extension-id", kChromiumId, "--extension-id", kOtherChromiumId, "--extension-id",
                      kChromiumId, "--extension-id", kFirefoxId});
  ASSERT_EQ(0, r.code) << r.err;
  for (const Target& t : kTargets) {
    if (t.scope != Scope::User) continue;
    Json::Value m = parseJson(readText(under(t.manifest)));
    if (std::string(t.browser) == "firefox") {
      ASSERT_EQ(1u, m["allowed_extensions"].size());
      EXPECT_EQ(kFirefoxId, m["allowed_extensions"][0].asString());
    } else {
      ASSERT_EQ(2u, m["allowed_origins"].size()) << "the repeated id is listed once";
      // The list keeps the order of first appearance: A, B, A gives A, B.
      EXPECT_EQ(std::string("chrome-extension://") + kChromiumId + "/", m["allowed_origins"][0].asString());
      EXPECT_EQ(std::string("chrome-extension://") + kOtherChromiumId + "/", m["allowed_origins"][1].asString());
    }
  }
  // The three share folders that install made (~/.config, the home itself); all of them go.
  r = run({"uninstall"});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_)) << r.out;
}

TEST_F(InstallCommand, ChromiumAloneGetsOnlyItsManifest) {
  ASSERT_EQ(0, install({"--browser", "chromium", "--extension-id", kChromiumId}).code);
  EXPECT_TRUE(fs::exists(under(kTargets[0].manifest)));
  EXPECT_FALSE(fs::exists(under(kTargets[1].manifest)));
  EXPECT_FALSE(fs::exists(under(kTargets[2].manifest)));
}

TEST_F(InstallCommand, DeviceRuleGoesWithTheLastSystemWideRegistration) {
  // With no --browser this registers all three browsers, so the two uninstalls below go from three
  // registrations to two, then to none. The rule may disappear only at the last step.
  ASSERT_EQ(0, install({"--system", "--extension-id", kChromiumId, "--extension-id", kFirefoxId}).code);
  ASSERT_EQ(0, run({"uninstall", "--system", "--browser", "firefox"}).code);
  EXPECT_FALSE(fs::exists(under(kTargets[5].manifest)));
  EXPECT_TRUE(fs::exists(under(kTargets[3].manifest)));
  EXPECT_TRUE(fs::exists(under(kUdevRule))) << "Chromium and Chrome still use the receivers";

  ASSERT_EQ(0, run({"uninstall", "--system", "--browser", "chromium", "--browser", "chrome"}).code);
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_));
}

// What the package's removal runs: only the manifests that start its host go;
// another build's registration stays, and the device rule with it.
TEST_F(InstallCommand, UninstallWithHostRemovesOnlyThatHostsManifests) {
  // The copy has the same bytes and only another path, so the test shows that uninstall --host
  // goes by the path in the manifest, not by the program's contents.
  std::string other = (work_ / "other-qelhost").string();
  fs::copy_file(host_, other);
  ASSERT_EQ(0, install({"--system", "--browser", "chromium", "--browser", "chrome", "--extension-id", kChromiumId}).code);
  // Uses run() so that --host is given once, with the other program; install() would add host_ as
  // well.
  ASSERT_EQ(0, run({"install", "--host", other, "--system", "--browser", "firefox", "--extension-id", kFirefoxId}).code);

  Result r = run({"uninstall", "--system", "--host", host_});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_FALSE(fs::exists(under(kTargets[3].manifest)));
  EXPECT_FALSE(fs::exists(under(kTargets[4].manifest)));
  EXPECT_TRUE(fs::exists(under(kTargets[5].manifest)));
  EXPECT_NE(std::string::npos, r.out.find("left " + under(kTargets[5].manifest).string() + ": it registers another host"))
      << r.out;
  EXPECT_TRUE(fs::exists(under(kUdevRule))) << "the other registration still uses the receivers";

  // Again: nothing of this host is left; then the other one's goes, rule and all.
  r = run({"uninstall", "--system", "--host", host_});
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("nothing to remove")) << r.out;
  ASSERT_EQ(0, run({"uninstall", "--system", "--host", other}).code);
  // Folders made for the first registration and still in use when it went
  // may stay (under a real root they are /etc and the like); files may not.
  for (const auto& p : treeOf(root_)) EXPECT_EQ('/', p.back()) << p;
  EXPECT_FALSE(fs::exists(under(kUdevRule)));
}

TEST_F(InstallCommand, UninstallLeavesADeviceRuleChangedSinceInstall) {
  ASSERT_EQ(0, install({"--system", "--browser", "chromium", "--extension-id", kChromiumId}).code);
  // One appended line makes the file differ from the text install wrote. Uninstall must then leave
  // it alone, yet still remove the manifest and succeed.
  std::ofstream(under(kUdevRule), std::ios::app) << "# the administrator's line\n";
  Result r = run({"uninstall", "--system"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_FALSE(fs::exists(under(kTargets[3].manifest)));
  EXPECT_TRUE(fs::exists(under(kUdevRule)));
  EXPECT_NE(std::string::npos, r.out.find("left " + under(kUdevRule).string() + ": changed since install wrote it"))
      << r.out;
}

TEST_F(InstallCommand, SystemInstallLeavesAPackagedDeviceRuleAlone) {
  fs::path packaged = under("/usr/lib/udev/rules.d/70-qelhost-receivers.rules");
  fs::create_directories(packaged.parent_path());
  // Exactly the text the command would write, which is the condition for treating the packaged
  // copy as already in place.
  std::ofstream(packaged) << qelinstall::udevRuleText();
  Result r = install({"--system", "--browser", "chromium", "--extension-id", kChromiumId});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_FALSE(fs::exists(under("/etc/udev"))) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("udev rule already in place: " + packaged.string())) << r.out;

  // A packaged rule that differs (an older package) does not count.
  std::ofstream(packaged) << "# old\n";
  // Opening the stream again has emptied the file, so the packaged rule now differs and install
  // has to write its own copy in /etc.
  ASSERT_EQ(0, install({"--system", "--browser", "chromium", "--extension-id", kChromiumId}).code);
  EXPECT_TRUE(fs::exists(under(kUdevRule)));
}

TEST_F(InstallCommand, ChromiumAndChromeFollowXdgConfigHome) {
  // The trailing slash must not matter to the resulting path. The variable stays set for the
  // uninstall below, which has to look in the same folders to find what install wrote.
  env_.xdgConfigHome = "/home/teacher/cfg/";
  ASSERT_EQ(0, install({"--extension-id", kChromiumId}).code);
  EXPECT_TRUE(fs::exists(under("/home/teacher/cfg/chromium/NativeMessagingHosts/com.quelmoor.qelhost.json")));
  EXPECT_TRUE(fs::exists(under("/home/teacher/cfg/google-chrome/NativeMessagingHosts/com.quelmoor.qelhost.json")));
  ASSERT_EQ(0, run({"uninstall"}).code);
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_));

  env_.xdgConfigHome = "relative/cfg";  // ignored, as the browsers ignore it
  ASSERT_EQ(0, install({"--extension-id", kChromiumId}).code);
  EXPECT_TRUE(fs::exists(under(kTargets[0].manifest)));
}

// ---- what cannot be done changes nothing ------------------------------------------

TEST_F(InstallCommand, AFileInPlaceOfAFolderChangesNothing) {
  fs::create_directories(under("/etc"));
  std::ofstream(under("/etc/chromium")) << "not a folder";
  std::set<std::string> before = treeOf(root_);
  Result r = install({"--system", "--extension-id", kChromiumId});
  // Code 1 stands for a run whose arguments were fine but which could not be carried out; bad
  // arguments and a missing home give 2.
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos,
            r.err.find("cannot create folder " + under("/etc/chromium/native-messaging-hosts").string() + ": " +
                       under("/etc/chromium").string() + " is not a folder; nothing was changed"))
      << r.err;
  // No success line may have been printed for work that did not happen.
  EXPECT_EQ("", r.out);
  EXPECT_EQ(before, treeOf(root_));
}

TEST_F(InstallCommand, AFailedWriteUndoesTheWritesBeforeIt) {
  // Chromium's manifest can be written; Firefox's name is taken by a folder, which only the write finds.
  fs::create_directories(under(kTargets[2].manifest));
  std::set<std::string> before = treeOf(root_);
  Result r = install({"--extension-id", kChromiumId, "--extension-id", kFirefoxId});
  EXPECT_EQ(1, r.code);
  // "Is a directory" is the system's text for the failed write. Unlike the file in place of a
  // folder above, this obstacle does not stop the run before writing starts.
  EXPECT_NE(std::string::npos,
            r.err.find("cannot write " + under(kTargets[2].manifest).string() + ": Is a directory; nothing was changed"))
      << r.err;
  // Covers the undo in full: Chromium's and Chrome's manifests, the folders made for them and the
  // folder records must all be gone, while the folder that caused the failure stays.
  EXPECT_EQ(before, treeOf(root_));
}

TEST_F(InstallCommand, AFailedReinstallKeepsTheOldManifest) {
  ASSERT_EQ(0, install({"--extension-id", kChromiumId, "--browser", "chromium"}).code);
  std::string old = readText(under(kTargets[0].manifest));
  fs::create_directories(under(kTargets[2].manifest));
  std::set<std::string> before = treeOf(root_);
  // Chromium gets a different id this time, so its manifest really is rewritten before Firefox's
  // fails. With the same id it would be unchanged and there would be nothing to restore.
  Result r = install({"--extension-id", kOtherChromiumId, "--extension-id", kFirefoxId, "--browser", "chromium",
                      "--browser", "firefox"});
  EXPECT_EQ(1, r.code);
  // The tree comparison sees only paths, and the manifest's path exists either way; only its text
  // shows that the old version came back.
  EXPECT_EQ(old, readText(under(kTargets[0].manifest)));
  EXPECT_EQ(before, treeOf(root_));
}

// ---- bad arguments -----------------------------------------------------------------

struct BadArgs {
  // Also becomes the GoogleTest case name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> args;  // "HOST" stands for an executable host, "FILE" for a plain file
  const char* message;
};

// Each row should be wrong in one way only, or it may be stopped by another check first. The id
// rows sit at the edges: 31 and 33 letters around the required 32, one q just past p, a GUID one
// digit short or ending in g. BothScopes gives neither host nor id, so it also pins that the scope
// conflict is reported ahead of those.
const BadArgs kBadArgs[] = {
    {"NoCommand", {}, "qelhost-install: missing command: install or uninstall"},
    {"UnknownCommand", {"register"}, "unknown command 'register': use install or uninstall"},
    {"UnknownOption", {"install", "--force"}, "unknown option '--force'"},
    {"OptionWithoutValue", {"install", "--browser"}, "option --browser needs a value"},
    {"FlagWithValue", {"install", "--dry-run=yes"}, "option --dry-run takes no value"},
    {"NoId", {"install", "--host", "HOST"}, "no extension id given: name the extension with --extension-id ID"},
    {"IdTooShort", {"install", "--host", "HOST", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobc"}, "'ghmhihgabaogcjmodnpaegmpiphpobc' is not an extension id: Chromium and Google Chrome ids are 32 letters a-p"},
    {"IdTooLong", {"install", "--host", "HOST", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcda"}, "is not an extension id"},
    {"IdLetterPastP", {"install", "--host", "HOST", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcq"}, "is not an extension id"},
    {"IdUpperCase", {"install", "--host", "HOST", "--extension-id", "GHMHIHGABAOGCJMODNPAEGMPIPHPOBCD"}, "is not an extension id"},
    {"IdAsOrigin", {"install", "--host", "HOST", "--extension-id", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"}, "is not an extension id"},
    {"AddonNoName", {"install", "--host", "HOST", "--extension-id", "@quelmoor.example"}, "is not an extension id"},
    {"AddonNoDomain", {"install", "--host", "HOST", "--extension-id", "quiz@"}, "is not an extension id"},
    {"AddonBlank", {"install", "--host", "HOST", "--extension-id", "quiz app@quelmoor.example"}, "is not an extension id"},
    {"GuidShort", {"install", "--host", "HOST", "--extension-id", "{2c7a1b4e-5f60-4d1e-9a3b-7c8d9e0f1a2}"}, "is not an extension id"},
    {"GuidNoBraces", {"install", "--host", "HOST", "--extension-id", "2c7a1b4e-5f60-4d1e-9a3b-7c8d9e0f1a2b"}, "is not an extension id"},
    {"GuidNotHex", {"install", "--host", "HOST", "--extension-id", "{2c7a1b4e-5f60-4d1e-9a3b-7c8d9e0f1a2g}"}, "is not an extension id"},
    {"FirefoxIdForChromium", {"install", "--host", "HOST", "--browser", "chromium", "--extension-id", "quiz@quelmoor.example"}, "'quiz@quelmoor.example' is a Firefox add-on id, but Firefox is not chosen with --browser"},
    {"ChromiumIdForFirefox", {"install", "--host", "HOST", "--browser", "firefox", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "is a Chromium or Google Chrome id, but neither browser is chosen with --browser"},
    {"BrowserWithoutId", {"install", "--host", "HOST", "--browser", "chromium", "--browser", "firefox", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "no extension id for Firefox: give its add-on id (name@example.org or {GUID}) with --extension-id"},
    {"ChromeWithoutId", {"install", "--host", "HOST", "--browser", "chrome", "--browser", "firefox", "--extension-id", "quiz@quelmoor.example"}, "no extension id for Google Chrome: give its id of 32 letters a-p with --extension-id"},
    {"UnknownBrowser", {"install", "--host", "HOST", "--browser", "opera", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "unknown browser 'opera': choose chromium, chrome or firefox"},
    {"BothScopes", {"install", "--user", "--system"}, "--user and --system cannot both be given"},
    {"HostRelative", {"install", "--host", "build/host/qelhost", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "host path 'build/host/qelhost' is not absolute: browsers need an absolute path"},
    {"HostMissing", {"install", "--host", "/nonexistent/qelhost", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "host binary '/nonexistent/qelhost' does not exist"},
    {"HostNotExecutable", {"install", "--host", "FILE", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "is not an executable file"},
    {"HostIsFolder", {"install", "--host", "/tmp", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "host binary '/tmp' is not an executable file"},
    {"NoHostInstalled", {"install", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "no qelhost binary is installed beside this command: give its path with --host"},
    {"RootRelative", {"install", "--host", "HOST", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd", "--root", "stage"}, "--root 'stage' is not an absolute path"},
    {"RootMissing", {"install", "--host", "HOST", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd", "--root", "/nonexistent/stage"}, "--root '/nonexistent/stage' is not a folder"},
    {"UninstallWithId", {"uninstall", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobcd"}, "--extension-id is for install only"},
    {"UninstallHostRelative", {"uninstall", "--host", "build/host/qelhost"}, "host path 'build/host/qelhost' is not absolute"},
};

void PrintTo(const BadArgs& b, std::ostream* os) { *os << b.name; }

class BadArguments : public InstallCommand, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadArguments, AreToldWhatIsWrongAndChangeNothing) {
  // Lies outside root_, so it does not disturb the check for an empty tree, and it has no execute
  // bits, which is what HostNotExecutable needs.
  std::string plainFile = (work_ / "README").string();
  std::ofstream(plainFile) << "not a program";
  std::vector<std::string> args;
  // The table is built before any temporary folder exists, so real paths are put in here. Only an
  // argument that is exactly HOST or FILE is replaced, not one that merely contains the word.
  for (const auto& a : GetParam().args) args.push_back(a == "HOST" ? host_ : a == "FILE" ? plainFile : a);
  expectUsageError(run(args), GetParam().message);
  EXPECT_EQ(std::set<std::string>{}, treeOf(root_));
}

INSTANTIATE_TEST_SUITE_P(Table, BadArguments, ::testing::ValuesIn(kBadArgs),
                         [](const ::testing::TestParamInfo<BadArgs>& info) { return std::string(info.param.name); });

TEST_F(InstallCommand, PerUserNeedsAnAbsoluteHome) {
  // Empty and relative are both refused, because a manifest folder built from either would not be
  // absolute.
  for (const char* home : {"", "relative/home"}) {
    env_.home = home;
    Result r = install({"--extension-id", kChromiumId});
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("HOME is not set to an absolute folder")) << r.err;
  }
  // System-wide does without it.
  EXPECT_EQ(0, install({"--system", "--extension-id", kChromiumId}).code);
}

TEST_F(InstallCommand, DefaultHostIsTheOneInstalledBesideTheCommand) {
  env_.defaultHost = host_;
  // Calls run() because install() would pass --host and the default would never be used.
  ASSERT_EQ(0, run({"install", "--extension-id", kChromiumId}).code);
  EXPECT_EQ(host_, parseJson(readText(under(kTargets[0].manifest)))["path"].asString());

  // A default that is set but does not exist is named in the message. With no default at all, as
  // in the NoHostInstalled row, the message says that none is installed beside the command.
  env_.defaultHost = "/opt/none/libexec/qelhost/qelhost";
  Result r = run({"install", "--extension-id", kChromiumId});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("no qelhost binary at '/opt/none/libexec/qelhost/qelhost': give its path with --host"))
      << r.err;
}

TEST_F(InstallCommand, HelpNamesTheHost) {
  Result r = run({"--help"});
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("com.quelmoor.qelhost"));
  EXPECT_EQ("", r.err);
}

// ---- ids -----------------------------------------------------------------------------

TEST(ExtensionIds, ChromiumAndFirefoxForms) {
  struct Id {
    std::string id;
    // Both false means the id is rejected outright. No row has both true, because the form of the
    // id alone must decide which browsers it is for.
    bool chromium, firefox;
  };
  // Some rows would pass a simpler check: the GUID without dashes has 36 hex digits, as long as
  // one with dashes, and the last row uses only allowed characters but is 260 long.
  const Id ids[] = {
      {"ghmhihgabaogcjmodnpaegmpiphpobcd", true, false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},
      {"pppppppppppppppppppppppppppppppp", true, false},
      {"", false, false},
      {"quiz@quelmoor.example", false, true},
      {"Quiz_App-2@sub.quelmoor.example", false, true},
      {"{2C7A1B4E-5f60-4d1e-9a3b-7c8d9e0f1a2b}", false, true},
      {"quiz@quel/moor", false, false},
      {"quiz@@quelmoor.example", false, false},
      {"{2c7a1b4e-5f60-4d1e-9a3b-7c8d9e0f1a2b", false, false},
      {"{2c7a1b4e5f604d1e9a3b7c8d9e0f1a2bcdef}", false, false},
      {std::string(250, 'a') + "@b.example", false, false},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(c.chromium, qelinstall::isChromiumExtensionId(c.id)) << c.id;
    EXPECT_EQ(c.firefox, qelinstall::isFirefoxAddonId(c.id)) << c.id;
  }
}

// ---- the device rule ------------------------------------------------------------------

TEST(UdevRule, GivesTheSeatUserEachReceiverThroughHidraw) {
  std::string text = readText(QELHOST_SOURCE_DIR "/packaging/udev/70-qelhost-receivers.rules");
  EXPECT_EQ(text, qelinstall::udevRuleText()) << "the install command carries the shipped rule";
  // uaccess only works when tagged before 73-seat-late.rules applies the ACLs.
  EXPECT_LT(std::string(qelinstall::kUdevRuleName), std::string("73-seat-late.rules"));

  // A set of pairs, so neither the order of the lines nor a repeated device matters.
  std::set<std::pair<std::string, std::string>> ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Each remaining line has to be a complete rule by itself; one split over two lines with a
    // backslash would fail the checks below.
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(std::string::npos, line.find("SUBSYSTEM==\"hidraw\"")) << line;
    EXPECT_NE(std::string::npos, line.find("TAG+=\"uaccess\"")) << line;
    auto attr = [&](const std::string& name) {
      size_t at = line.find("ATTRS{" + name + "}==\"");
      if (at == std::string::npos) return std::string();
      // The 10 counts the fixed characters around the name: 6 in ATTRS{ and 4 in }==". For
      // idVendor that makes 18, which lands on the first character of the value; the value runs to
      // the next quote. A missing attribute gives an empty string, which matches no wanted pair.
      at += name.size() + 10;
      return line.substr(at, line.find('"', at) - at);
    };
    ids.insert({attr("idVendor"), attr("idProduct")});
  }
  // sysfs spells USB ids in lower-case hex: "10C4" would never match.
  std::set<std::pair<std::string, std::string>> want{{"078c", "0700"}, {"10c4", "8810"}, {"10c4", "ea80"}};
  EXPECT_EQ(want, ids);
}

// ---- the real command, as a user without rights -------------------------------------------

class AsUserWithoutRights : public ::testing::Test {
 protected:
  // The usual number of the nobody user on Linux, used as the group id too. It matters only when
  // the tests run as root.
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    char tmpl[] = "/tmp/qelhost-install-proc-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    root_ = work_ / "root";
    home_ = root_ / "home/teacher";
    fs::create_directories(home_);
    // mkdtemp makes the folder with mode 0700, so another user could not even pass through it.
    // These modes are set explicitly so that the umask does not decide.
    for (const fs::path& p : {work_, root_, root_ / "home"}) fs::permissions(p, kOpen);
    host_ = (work_ / "qelhost").string();
    std::ofstream(host_) << "#!/bin/sh\n";
    fs::permissions(host_, kOpen);
    // The user may not reach the build (a checkout in root's home, mode 700): they run a copy.
    command_ = work_ / "qelhost-install";
    fs::copy_file(QELHOST_INSTALL_BINARY, command_);
    fs::permissions(command_, kOpen);
  }
  void TearDown() override { fs::remove_all(work_); }

  // The home and everything in it belong to the user; `locked` then to root, not writable for them.
  void lockFor(const fs::path& locked) {
    // Without root there is no one else to run as: the tester already owns the files, and taking
    // away the write bits below is enough.
    if (asRoot_) {
      ASSERT_EQ(0, ::chown(home_.c_str(), kNobody, kNobody));
      // The iterator yields what is inside home_ but not home_ itself, hence the separate chown
      // before it.
      for (const auto& e : fs::recursive_directory_iterator(home_)) {
        ASSERT_EQ(0, ::lchown(e.path().c_str(), kNobody, kNobody));
      }
      // Must follow the loop, which has just given this folder to the user as well. An owner could
      // restore the write bit, so root has to own it.
      ASSERT_EQ(0, ::chown(locked.c_str(), 0, 0));
    }
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }

  // Runs the real command as that user (nobody, when the tests run as root).
  Result runAsUser(std::vector<std::string> args) {
    args.insert(args.begin(), command_.string());
    // With the program's path now first, position 2 is right after the subcommand: {PROGRAM,
    // "uninstall"} becomes {PROGRAM, "uninstall", "--root", ROOT}. The caller must therefore pass
    // the subcommand first.
    args.insert(args.begin() + 2, {"--root", root_.string()});
    std::vector<char*> argv;
    // These pointers lead into the strings in args, so args must not change from here until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int errPipe[2];
    if (::pipe(errPipe) != 0) return {-1, "", "pipe"};
    // Only stderr goes through a pipe. With two pipes read one after the other, a child that
    // filled the second could block for good; a file has no such limit.
    const fs::path outFile = work_ / "stdout";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(errPipe[1], 2);
      // Has to come before the change of user, because nobody may not create files in work_.
      if (!std::freopen(outFile.c_str(), "w", stdout)) _exit(121);
      ::close(errPipe[0]);
      // The group goes first: once the user id is dropped, the process no longer has the right to
      // change its group. Codes 120, 121 and 127 keep set-up failures apart from the command's own
      // exit codes.
      if (asRoot_ && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(120);
      ::setenv("HOME", kHome, 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::execv(argv[0], argv.data());
      // Reached only when execv fails. _exit leaves without running the test program's exit
      // handlers in the child.
      _exit(127);
    }
    ::close(errPipe[1]);
    std::string err;
    char buf[4096];
    // read returns 0 only when no write end is open any more, which is why the parent closes its
    // own first. The loop then ends when the child does.
    for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid, when the child has finished writing.
    std::string out = readText(outFile);
    fs::remove(outFile);
    // -1 means that a signal ended the command, so it never matches an expected exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
  }

  static constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;
  // Set when the fixture is constructed, ahead of SetUp, and read by both lockFor() and
  // runAsUser(), so the two agree on which user is meant.
  bool asRoot_ = ::geteuid() == 0;
  fs::path work_, root_, home_, command_;
  std::string host_;
};

TEST_F(AsUserWithoutRights, InstallIntoAFolderTheyCannotWriteChangesNothing) {
  fs::create_directories(home_ / ".mozilla");
  lockFor(home_ / ".mozilla");
  std::set<std::string> before = treeOf(root_);
  Result r = runAsUser({"install", "--host", host_, "--extension-id", kChromiumId, "--extension-id", kFirefoxId});
  EXPECT_EQ(1, r.code) << r.err;
  // The whole of stderr is compared: one message, naming the nearest existing folder that blocks
  // the write, since native-messaging-hosts below it was never made.
  EXPECT_EQ("qelhost-install: cannot write in " + (home_ / ".mozilla").string() +
                ": Permission denied; nothing was changed\n",
            r.err);
  EXPECT_EQ(before, treeOf(root_)) << "Chromium's manifest, which could be written, was not written either";
}

TEST_F(AsUserWithoutRights, UninstallFromAFolderTheyCannotWriteChangesNothing) {
  std::ostringstream out, err;
  qelinstall::Environment env;
  env.home = kHome;
  // Installs in-process with the tester's own rights, before anything is locked. This fixture does
  // not add --root by itself here, so it is passed explicitly.
  ASSERT_EQ(0, qelinstall::run({"install", "--root", root_.string(), "--host", host_, "--extension-id", kChromiumId,
                                "--extension-id", kFirefoxId},
                               env, out, err))
      << err.str();
  fs::path firefoxFolder = home_ / ".mozilla/native-messaging-hosts";
  // Must follow the install, since lockFor() hands over only what exists by then. Chromium's and
  // Chrome's folders stay writable, so their manifests could be removed, and the unchanged tree
  // shows that they were not.
  lockFor(firefoxFolder);
  std::set<std::string> before = treeOf(root_);
  Result r = runAsUser({"uninstall"});
  EXPECT_EQ(1, r.code) << r.err;
  EXPECT_EQ("qelhost-install: cannot write in " + firefoxFolder.string() + ": Permission denied; nothing was changed\n",
            r.err);
  EXPECT_EQ(before, treeOf(root_));
}

// A dry run shows a user who may not write there what a system-wide install
// would write, and says that the real run needs root.
TEST_F(AsUserWithoutRights, ASystemWideDryRunShowsThePlanAndSaysItNeedsRoot) {
  // Locks the root itself, so that the user cannot create etc in it.
  lockFor(root_);
  std::set<std::string> before = treeOf(root_);
  Result r = runAsUser({"install", "--dry-run", "--system", "--host", host_, "--extension-id", kChromiumId});
  // A dry run that could not be carried out for real prints its plan to stdout and still fails
  // with 1, so a script can tell the difference.
  EXPECT_EQ(1, r.code) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("would write " + (root_ / "etc/chromium/native-messaging-hosts/com.quelmoor.qelhost.json").string() +
                       ":\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find(kChromiumId)) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("(system-wide registration needs root: try sudo); nothing was changed\n"))
      << r.err;
  EXPECT_EQ(before, treeOf(root_));
}

// After the package is gone, the README tells users which files to remove by
// hand: the manifests the command writes for them.
TEST(InstallReadme, NamesTheUsersManifestsAsTheCommandWritesThem) {
  const std::string readme = readText(QELHOST_SOURCE_DIR "/README.md");
  qelinstall::Environment env;
  env.home = kHome;
  for (Browser b : qelinstall::kAllBrowsers) {
    std::string error;
    const std::string folder = qelinstall::manifestFolder(b, Scope::User, env, &error);
    // rfind with position 0 tests for a prefix. It has to be an ASSERT, because the substr below
    // throws if the folder is shorter than the home, as it would be if an error left it empty.
    ASSERT_EQ(0u, folder.rfind(std::string(kHome) + "/", 0)) << folder << error;
    // /home/teacher/.config/chromium/NativeMessagingHosts turns into
    // ~/.config/chromium/NativeMessagingHosts/com.quelmoor.qelhost.json in backquotes, so the
    // README must spell the path exactly so, as code.
    const std::string shown = "`~" + folder.substr(std::string(kHome).size()) + "/com.quelmoor.qelhost.json`";
    EXPECT_NE(std::string::npos, readme.find(shown)) << shown << " is not in the README";
  }
}

}  // namespace
