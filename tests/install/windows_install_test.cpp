// The Windows form of qelhost-install against a registry in memory and a
// temporary folder holding the host: the manifests beside the host, the key
// each browser reads in each hive, that uninstall takes exactly that away
// (with the keys it had to make), a dry run, a failure half way, and what
// each bad argument is told.
#include "tests/install/install_test_support.h"
#include "tests/install/memory_registry.h"
#include "tools/install/windows_install.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace installtest;
using platform::RegistryHive;
using qelinstall::Browser;

namespace {

// A well-formed id of the Chromium family: 32 letters from a to p. The IdTooShort row below uses
// it without its last letter.
constexpr const char* kChromiumId = "ghmhihgabaogcjmodnpaegmpiphpobcd";
// An add-on id with an @, which the command tells apart from the 32-letter form and takes for
// Firefox.
constexpr const char* kFirefoxId = "quiz@quelmoor.example";

// GoogleTest builds a new fixture for each test, so every test starts with its own registry,
// environment and folder. Within one test they last, and a second run() sees what the first one
// left.
class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time out of each other's folder; remove_all clears
    // a leftover that happens to have the same name.
    work_ = fs::temp_directory_path() / ("qelhost-wininstall-" + std::to_string(std::random_device{}()));
    fs::remove_all(work_);
    programs_ = work_ / "Programs" / "qelhost";
    appData_ = work_ / "AppData" / "Local";
    fs::create_directories(programs_);
    fs::create_directories(appData_);
    host_ = programs_ / "qelhost.exe";
    // The host is never started here, it only has to be a file that exists. The temporary stream
    // closes at the end of the statement, so the bytes are written before any test runs.
    std::ofstream(host_) << "MZ";
    env_.localAppData = appData_.string();
    env_.defaultHost = host_.string();
    // Asks readOnly_ at the time of the call, so a test can add a folder after SetUp. Only the
    // exact path counts, not folders below it, and the file system itself stays writable.
    env_.canWrite = [this](const std::string& folder) { return !readOnly_.count(fs::path(folder)); };
    // As on a computer with Chrome and Edge: their vendors' keys are there already.
    reg_.add(RegistryHive::CurrentUser, "Software\\Google\\Chrome");
    reg_.add(RegistryHive::CurrentUser, "Software\\Microsoft\\Edge");
    // The machine hive gets neither an Edge nor a Google key. A system-wide install has to make
    // them, and uninstall has to take them away again.
    reg_.add(RegistryHive::LocalMachine, "Software\\Microsoft");
  }
  void TearDown() override { fs::remove_all(work_); }

  // Calls the command in-process, with the fixture's environment and registry in place of the real
  // ones. The arguments start at the command word; there is no program name in front.
  Result run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = qelinstall::runWindows(args, env_, reg_, out, err);
    return {code, out.str(), err.str()};
  }
  // Empty both when the browser's key is missing and when the key has no default value, so tests
  // that care about the difference ask keyExists as well.
  std::optional<std::string> value(RegistryHive h, Browser b) { return reg_.defaultValue(h, qelinstall::registryKey(b)); }

  fs::path work_, programs_, appData_, host_;
  std::set<fs::path> readOnly_;
  qelinstall::WindowsEnvironment env_;
  MemoryRegistry reg_;
};

// ---- each browser in each hive ------------------------------------------------------

struct Target {
  Browser browser;
  // True stands for --system and the machine hive, false for --user and the current user's hive.
  bool system;
  // Path below the hive, written out in full so that registryKey() is checked against a literal
  // and not against itself.
  const char* key;
  const char* manifest;
  const char* id;
  // The manifest member that lists who may start the host: allowed_origins for the Chromium
  // family, allowed_extensions for Firefox.
  const char* idMember;
  // The one entry expected in that list. The Chromium family gets the id as an origin with a
  // closing slash, Firefox the bare id.
  const char* allowed;
};

// One row for each browser and hive under test. Chromium has a per-user row only; the other three
// browsers have both.
const Target kTargets[] = {
    {Browser::Chrome, false, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.chrome.json", kChromiumId, "allowed_origins", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"},
    {Browser::Chromium, false, "Software\\Chromium\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.chromium.json", kChromiumId, "allowed_origins", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"},
    {Browser::Edge, false, "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.edge.json", kChromiumId, "allowed_origins", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"},
    {Browser::Firefox, false, "Software\\Mozilla\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.firefox.json", kFirefoxId, "allowed_extensions", kFirefoxId},
    {Browser::Chrome, true, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.chrome.json", kChromiumId, "allowed_origins", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"},
    {Browser::Edge, true, "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.edge.json", kChromiumId, "allowed_origins", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"},
    {Browser::Firefox, true, "Software\\Mozilla\\NativeMessagingHosts\\com.quelmoor.qelhost",
     "com.quelmoor.qelhost.firefox.json", kFirefoxId, "allowed_extensions", kFirefoxId},
};

// GoogleTest wants unique test names of letters, digits and underscores. Browser option and scope
// together give that, as in chrome_system.
std::string targetName(const ::testing::TestParamInfo<Target>& info) {
  return std::string(qelinstall::browserOption(info.param.browser)) + (info.param.system ? "_system" : "_user");
}

// Runs each test below once for every row of kTargets, on top of the fixture's fresh folder and
// registry.
class EachTarget : public WindowsInstall, public ::testing::WithParamInterface<Target> {
 protected:
  std::vector<std::string> installArgs() {
    // Names scope and browser outright, so these tests do not lean on the defaults; those have
    // tests of their own further down.
    const Target& t = GetParam();
    return {"install", t.system ? "--system" : "--user", "--browser", std::string(qelinstall::browserOption(t.browser)),
            "--extension-id", t.id};
  }
  RegistryHive hive() { return GetParam().system ? RegistryHive::LocalMachine : RegistryHive::CurrentUser; }
  // The hive the install must leave alone.
  RegistryHive otherHive() { return GetParam().system ? RegistryHive::CurrentUser : RegistryHive::LocalMachine; }
};

// Follows the chain a browser follows instead of trusting the command's output, so a key, manifest
// or host path that does not fit the next link fails here.
TEST_P(EachTarget, TheBrowsersKeyNamesAManifestThatStartsTheHostBesideIt) {
  const Target& t = GetParam();
  EXPECT_EQ(qelinstall::registryKey(t.browser), t.key);
  Result r = run(installArgs());
  ASSERT_EQ(0, r.code) << r.err;
  // Found as the browser finds it: key, then manifest, then the host named relative to the manifest.
  std::optional<std::string> manifest = reg_.defaultValue(hive(), t.key);
  // Has to stop the test, as the lines below dereference the value.
  ASSERT_TRUE(manifest);
  EXPECT_EQ((programs_ / t.manifest).string(), *manifest);
  Json::Value m = parseJson(readText(*manifest));
  EXPECT_EQ("com.quelmoor.qelhost", m["name"].asString());
  EXPECT_EQ("stdio", m["type"].asString());
  EXPECT_EQ("qelhost.exe", m["path"].asString());
  // Resolves the relative path against the manifest's folder and compares the files themselves, so
  // a different spelling of the same path would still pass.
  EXPECT_TRUE(fs::equivalent(host_, fs::path(*manifest).parent_path() / m["path"].asString()));
  // Exactly one entry: the id given and nothing left over. The size is checked before the entry is
  // read.
  ASSERT_EQ(1u, m[t.idMember].size());
  EXPECT_EQ(t.allowed, m[t.idMember][0].asString());
  EXPECT_FALSE(reg_.keyExists(otherHive(), t.key));
  EXPECT_NE(std::string::npos, r.out.find("registered com.quelmoor.qelhost (" + host_.string() + ") for " +
                                          std::string(qelinstall::browserTitle(t.browser)) +
                                          (t.system ? ", system-wide" : ", for this user")))
      << r.out;
}

// Takes a snapshot of registry and folder, installs, uninstalls and compares. Keys made on the way
// must go too: for Firefox that includes Software\Mozilla, which SetUp does not add.
TEST_P(EachTarget, UninstallLeavesTheRegistryAndTheFolderAsBefore) {
  MemoryRegistry::Keys before = reg_.keys();
  std::set<std::string> files = treeOf(work_);
  ASSERT_EQ(0, run(installArgs()).code);
  // Without this an install that did nothing would pass the comparison below.
  EXPECT_NE(before, reg_.keys());
  // No browser is named, so uninstall has to find the registration by itself.
  Result r = run({"uninstall", GetParam().system ? "--system" : "--user"});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(before, reg_.keys()) << r.out;
  EXPECT_EQ(files, treeOf(work_)) << r.out;
  // Uninstalling with nothing installed is a success that says so, not an error.
  Result again = run({"uninstall", GetParam().system ? "--system" : "--user"});
  EXPECT_EQ(0, again.code);
  EXPECT_NE(std::string::npos, again.out.find("nothing to remove")) << again.out;
}

// Checks both commands: install on an untouched registry, then uninstall after a real install.
TEST_P(EachTarget, DryRunPrintsWhatItWouldDoAndChangesNothing) {
  MemoryRegistry::Keys before = reg_.keys();
  std::set<std::string> files = treeOf(work_);
  std::vector<std::string> args = installArgs();
  args.push_back("--dry-run");
  Result r = run(args);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("would set " + std::string(GetParam().system ? "HKLM\\" : "HKCU\\") +
                                          GetParam().key + " to " + (programs_ / GetParam().manifest).string()))
      << r.out;
  // The text of the manifest is printed as well, in the spacing of the JSON writer, with a blank
  // on both sides of the colon.
  EXPECT_NE(std::string::npos, r.out.find("\"path\" : \"qelhost.exe\"")) << r.out;
  EXPECT_EQ(before, reg_.keys());
  EXPECT_EQ(files, treeOf(work_));

  // Uninstall needs something to remove, or its dry run would have nothing to announce. The
  // snapshots are then taken anew, as the real install changed both.
  ASSERT_EQ(0, run(installArgs()).code);
  before = reg_.keys();
  files = treeOf(work_);
  Result u = run({"uninstall", GetParam().system ? "--system" : "--user", "--dry-run"});
  EXPECT_NE(std::string::npos, u.out.find("would remove key")) << u.out;
  EXPECT_EQ(before, reg_.keys());
  EXPECT_EQ(files, treeOf(work_));
}

INSTANTIATE_TEST_SUITE_P(BrowserByHive, EachTarget, ::testing::ValuesIn(kTargets), targetName);

// ---- which browsers, and what uninstall keeps ----------------------------------------------

TEST_F(WindowsInstall, IdsChooseTheBrowsersWhenNoneIsNamed) {
  // An id of 32 letters fits Chromium, Chrome and Edge alike, so one id registers all three.
  // Firefox has no id here and is left out.
  ASSERT_EQ(0, run({"install", "--extension-id", kChromiumId}).code);
  for (Browser b : {Browser::Chromium, Browser::Chrome, Browser::Edge}) EXPECT_TRUE(value(RegistryHive::CurrentUser, b));
  EXPECT_FALSE(value(RegistryHive::CurrentUser, Browser::Firefox));
  EXPECT_FALSE(fs::exists(programs_ / "com.quelmoor.qelhost.firefox.json"));

  // With one id of each kind every browser is registered. The Firefox id comes first to show that
  // each id finds its browsers by its form, not by its place.
  ASSERT_EQ(0, run({"install", "--extension-id", kFirefoxId, "--extension-id", kChromiumId}).code);
  for (Browser b : qelinstall::kWindowsBrowsers) EXPECT_TRUE(value(RegistryHive::CurrentUser, b));
  EXPECT_EQ(kFirefoxId, parseJson(readText(programs_ / "com.quelmoor.qelhost.firefox.json"))["allowed_extensions"][0].asString());
}

// The second install finds key and manifest as it would write them and reports no write. The third
// brings another valid id and must rewrite the manifests.
TEST_F(WindowsInstall, SameInstallTwiceChangesNothingAndANewIdReplacesTheOld) {
  ASSERT_EQ(0, run({"install", "--extension-id", kChromiumId}).code);
  Result same = run({"install", "--extension-id", kChromiumId});
  EXPECT_EQ(0, same.code);
  EXPECT_EQ(std::string::npos, same.out.find("wrote")) << same.out;
  EXPECT_EQ(std::string::npos, same.out.find("set ")) << same.out;
  ASSERT_EQ(0, run({"install", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"}).code);
  Json::Value origins = parseJson(readText(programs_ / "com.quelmoor.qelhost.chrome.json"))["allowed_origins"];
  // One entry means the old id was replaced; had the new one been appended there would be two.
  ASSERT_EQ(1u, origins.size());
  EXPECT_EQ("chrome-extension://abcdefghijklmnopabcdefghijklmnop/", origins[0].asString());
}

// Works because each browser has a manifest file of its own. If the Chromium family shared one,
// giving Edge a new id would change Chrome and Chromium too.
TEST_F(WindowsInstall, RegisteringOneBrowserForAnotherIdLeavesTheOthersIds) {
  ASSERT_EQ(0, run({"install", "--extension-id", kChromiumId}).code);
  ASSERT_EQ(0, run({"install", "--browser", "edge", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"}).code);
  auto origin = [&](const char* b) {
    return parseJson(readText(programs_ / ("com.quelmoor.qelhost." + std::string(b) + ".json")))["allowed_origins"][0].asString();
  };
  EXPECT_EQ("chrome-extension://abcdefghijklmnopabcdefghijklmnop/", origin("edge"));
  EXPECT_EQ("chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/", origin("chrome"));
  EXPECT_EQ("chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/", origin("chromium"));
}

// After one install the three registrations are put in three states: Chromium's key points to
// another host, Edge's key holds an extra value, Chrome's is as installed. Uninstall has to treat
// each one differently.
TEST_F(WindowsInstall, UninstallLeavesAnotherHostsKeyAndWhatOthersAddedToOurs) {
  MemoryRegistry::Keys before = reg_.keys();
  ASSERT_EQ(0, run({"install", "--extension-id", kChromiumId}).code);
  std::string error;
  std::string other = (work_ / "Other" / "com.quelmoor.qelhost.json").string();
  // Only the default value changes; the key is still the one install made. What it names now
  // decides whose registration it is.
  ASSERT_TRUE(reg_.setDefaultValue(RegistryHive::CurrentUser, qelinstall::registryKey(Browser::Chromium), other, &error));
  // A named value beside the default one. It keeps the key from being empty, so the key must
  // survive although our default value goes.
  reg_.find(RegistryHive::CurrentUser, qelinstall::registryKey(Browser::Edge))->otherValues["Policy"] = "1";

  Result r = run({"uninstall"});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("left HKCU\\Software\\Chromium\\NativeMessagingHosts\\com.quelmoor.qelhost: it registers another host"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("left key HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.quelmoor.qelhost"))
      << r.out;
  EXPECT_EQ(other, value(RegistryHive::CurrentUser, Browser::Chromium));
  // For Edge the value is gone but the key remains, so the browser finds no host while the foreign
  // value is kept.
  EXPECT_FALSE(value(RegistryHive::CurrentUser, Browser::Edge));
  EXPECT_TRUE(reg_.keyExists(RegistryHive::CurrentUser, qelinstall::registryKey(Browser::Edge)));
  // Chrome's key goes completely, and removal stops at the vendor's key, which was there before
  // the install.
  EXPECT_FALSE(reg_.keyExists(RegistryHive::CurrentUser, qelinstall::registryKey(Browser::Chrome)));
  EXPECT_TRUE(reg_.keyExists(RegistryHive::CurrentUser, "Software\\Google\\Chrome"));
  // Chromium's manifest goes as well: its key names another file now, so nothing refers to ours
  // any more.
  for (const char* b : {"chromium", "chrome", "edge"})
    EXPECT_FALSE(fs::exists(programs_ / ("com.quelmoor.qelhost." + std::string(b) + ".json"))) << b;
  // Chromium's key is another host's: the key above it that install made stays.
  EXPECT_TRUE(reg_.keyExists(RegistryHive::CurrentUser, "Software\\Chromium\\NativeMessagingHosts"));
  // Confirms that Software\Chromium was made by the install. The key kept above is therefore one
  // of ours, held by the subkey below it. The literal is in lower case because the map is indexed
  // that way.
  EXPECT_FALSE(before.count("hkcu\\software\\chromium"));
}

// Both scopes write the same manifest beside the host. The first uninstall, for the user by
// default, may take only its own key; the file goes with the last key that names it.
TEST_F(WindowsInstall, AManifestStaysWhileTheOtherHiveStillNamesIt) {
  ASSERT_EQ(0, run({"install", "--browser", "chrome", "--extension-id", kChromiumId}).code);
  ASSERT_EQ(0, run({"install", "--system", "--browser", "chrome", "--extension-id", kChromiumId}).code);
  ASSERT_EQ(0, run({"uninstall"}).code);
  EXPECT_TRUE(fs::exists(programs_ / "com.quelmoor.qelhost.chrome.json"));
  EXPECT_TRUE(value(RegistryHive::LocalMachine, Browser::Chrome));
  ASSERT_EQ(0, run({"uninstall", "--system"}).code);
  EXPECT_FALSE(fs::exists(programs_ / "com.quelmoor.qelhost.chrome.json"));
  // The machine hive had no Google key at the start, so the install's whole chain has to be gone.
  EXPECT_FALSE(reg_.keyExists(RegistryHive::LocalMachine, "Software\\Google"));
}

// Removing one browser, then the rest, must end in the same state as removing all at once.
TEST_F(WindowsInstall, UninstallOfOneBrowserKeepsTheOthersAndTheirKeys) {
  MemoryRegistry::Keys before = reg_.keys();
  ASSERT_EQ(0, run({"install", "--extension-id", kChromiumId}).code);
  ASSERT_EQ(0, run({"uninstall", "--browser", "chromium"}).code);
  // Even the vendor key goes, since for Chromium it did not exist before. Chrome's and Edge's were
  // there and stay.
  EXPECT_FALSE(reg_.keyExists(RegistryHive::CurrentUser, "Software\\Chromium"));
  EXPECT_TRUE(value(RegistryHive::CurrentUser, Browser::Chrome));
  EXPECT_FALSE(fs::exists(programs_ / "com.quelmoor.qelhost.chromium.json"));
  EXPECT_TRUE(fs::exists(programs_ / "com.quelmoor.qelhost.chrome.json"));
  ASSERT_EQ(0, run({"uninstall"}).code);
  EXPECT_EQ(before, reg_.keys());
  EXPECT_EQ(std::set<std::string>{"qelhost.exe"}, treeOf(programs_));
}

// When the host's folder refuses writing, a per-user install still succeeds with its manifests
// elsewhere, and uninstall has to find them there.
TEST_F(WindowsInstall, AHostFolderTheUserCannotWriteTakesTheManifestsToLocalAppData) {
  readOnly_.insert(programs_);
  std::set<std::string> files = treeOf(work_);
  MemoryRegistry::Keys before = reg_.keys();
  Result r = run({"install", "--extension-id", kChromiumId});
  ASSERT_EQ(0, r.code) << r.err;
  fs::path folder = appData_ / "Quelmoor" / "qelhost";
  EXPECT_EQ((folder / "com.quelmoor.qelhost.chrome.json").string(), value(RegistryHive::CurrentUser, Browser::Chrome));
  // The manifest no longer lies beside the host, so a bare file name would lead nowhere; the path
  // has to be absolute.
  EXPECT_EQ(host_.string(), parseJson(readText(folder / "com.quelmoor.qelhost.chrome.json"))["path"].asString());
  EXPECT_EQ(std::set<std::string>{"qelhost.exe"}, treeOf(programs_));

  ASSERT_EQ(0, run({"uninstall"}).code);
  EXPECT_EQ(files, treeOf(work_));  // Quelmoor and qelhost removed again, LOCALAPPDATA kept
  EXPECT_EQ(before, reg_.keys());
}

// The user's own folder is no way out for a system-wide install: it stops with status 1, a failure
// to carry out the command, where a bad command line gives 2.
TEST_F(WindowsInstall, EveryUserNeedsAWritableHostFolder) {
  readOnly_.insert(programs_);
  Result r = run({"install", "--system", "--extension-id", kChromiumId});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("administrator")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("nothing was changed")) << r.err;
  EXPECT_FALSE(value(RegistryHive::LocalMachine, Browser::Chrome));
}

// Tests the rollback twice: first from a clean state, where all that was made must vanish, then
// over an existing registration, where the old content must come back.
TEST_F(WindowsInstall, AKeyThatCannotBeWrittenUndoesEverythingBeforeIt) {
  MemoryRegistry::Keys before = reg_.keys();
  std::set<std::string> files = treeOf(work_);
  // Edge comes after Chromium and Chrome: their keys and the manifest are made first.
  reg_.denyBelow(RegistryHive::LocalMachine, "Software\\Microsoft\\Edge");
  Result r = run({"install", "--system", "--extension-id", kChromiumId});
  EXPECT_EQ(1, r.code);
  // Software\Microsoft exists but Edge below it does not, so creating that key is the step that is
  // refused. The message names it with the system's reason.
  EXPECT_NE(std::string::npos, r.err.find("cannot create key HKLM\\Software\\Microsoft\\Edge: Access is denied.")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("administrator rights")) << r.err;
  EXPECT_EQ(before, reg_.keys());
  EXPECT_EQ(files, treeOf(work_));

  // A reinstall that fails keeps the registration that was there.
  ASSERT_EQ(0, run({"install", "--browser", "chrome", "--extension-id", kChromiumId}).code);
  // Chrome is registered for the user now, so the state to return to is a new one.
  before = reg_.keys();
  // The content is kept, not just the fact that the file exists: the failing install carries
  // another id, and a manifest left with that id would shut out the old extension.
  std::string manifest = readText(programs_ / "com.quelmoor.qelhost.chrome.json");
  // The user's Edge key exists already, so it is the keys below it that cannot be made.
  reg_.denyBelow(RegistryHive::CurrentUser, "Software\\Microsoft\\Edge");
  EXPECT_EQ(1, run({"install", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"}).code);
  EXPECT_EQ(before, reg_.keys());
  EXPECT_EQ(manifest, readText(programs_ / "com.quelmoor.qelhost.chrome.json"));
}

// Without --host the command falls back on env_.defaultHost. No default and a default that is not
// there get different messages, both with the status of a bad command line.
TEST_F(WindowsInstall, DefaultHostIsTheOneBesideTheCommand) {
  env_.defaultHost.clear();
  Result none = run({"install", "--extension-id", kChromiumId});
  EXPECT_EQ(2, none.code);
  EXPECT_NE(std::string::npos, none.err.find("no qelhost binary is installed beside this command")) << none.err;
  env_.defaultHost = (programs_ / "gone.exe").string();
  Result gone = run({"install", "--extension-id", kChromiumId});
  EXPECT_EQ(2, gone.code);
  EXPECT_NE(std::string::npos, gone.err.find("no qelhost binary at '" + env_.defaultHost + "': give its path with --host"))
      << gone.err;
}

// ---- bad arguments -----------------------------------------------------------------

struct BadArgs {
  // Becomes the last part of the test's name, so it must be unique and hold no blanks or
  // punctuation.
  const char* name;
  std::vector<std::string> args;  // "FOLDER" stands for an existing folder, "MISSING" for no file
  // Looked for anywhere in standard error, so a row may give just the telling part of a message.
  const char* message;
};

// The rows cover the command word, the options, ids, browsers, scope and host path, in turn. To
// add a case, add a row; the instantiation below picks it up.
const BadArgs kBadArgs[] = {
    {"NoCommand", {}, "qelhost-install: missing command: install or uninstall"},
    {"UnknownCommand", {"register"}, "unknown command 'register': use install or uninstall"},
    {"UnknownOption", {"install", "--force"}, "unknown option '--force'"},
    {"RootIsLinuxOnly", {"install", "--root", "C:\\stage", "--extension-id", kChromiumId}, "unknown option '--root'"},
    {"OptionWithoutValue", {"install", "--browser"}, "option --browser needs a value"},
    {"FlagWithValue", {"install", "--system=yes"}, "option --system takes no value"},
    {"NoId", {"install"}, "no extension id given: name the extension with --extension-id ID"},
    {"IdTooShort", {"install", "--extension-id", "ghmhihgabaogcjmodnpaegmpiphpobc"},
     "'ghmhihgabaogcjmodnpaegmpiphpobc' is not an extension id: Chromium, Google Chrome and Microsoft Edge ids are 32 letters a-p"},
    {"IdAsOrigin", {"install", "--extension-id", "chrome-extension://ghmhihgabaogcjmodnpaegmpiphpobcd/"}, "is not an extension id"},
    {"AddonBlank", {"install", "--extension-id", "quiz app@quelmoor.example"}, "is not an extension id"},
    {"FirefoxIdForEdge", {"install", "--browser", "edge", "--extension-id", kFirefoxId},
     "'quiz@quelmoor.example' is a Firefox add-on id, but Firefox is not chosen with --browser"},
    {"ChromiumIdForFirefox", {"install", "--browser", "firefox", "--extension-id", kChromiumId},
     "is a Chromium, Google Chrome or Microsoft Edge id, but none of these browsers is chosen with --browser"},
    {"EdgeWithoutId", {"install", "--browser", "edge", "--browser", "firefox", "--extension-id", kFirefoxId},
     "no extension id for Microsoft Edge: give its id of 32 letters a-p with --extension-id"},
    {"UnknownBrowser", {"install", "--browser", "opera", "--extension-id", kChromiumId},
     "unknown browser 'opera': choose chromium, chrome, edge or firefox"},
    {"BothScopes", {"install", "--user", "--system"}, "--user and --system cannot both be given"},
    {"HostRelative", {"install", "--host", "qelhost.exe", "--extension-id", kChromiumId},
     "host path 'qelhost.exe' is not absolute: browsers need an absolute path"},
    {"HostMissing", {"install", "--host", "MISSING", "--extension-id", kChromiumId}, "does not exist"},
    {"HostIsFolder", {"install", "--host", "FOLDER", "--extension-id", kChromiumId}, "is not an executable file"},
    {"UninstallWithId", {"uninstall", "--extension-id", kChromiumId}, "--extension-id is for install only"},
    {"UninstallHostRelative", {"uninstall", "--host", "qelhost.exe"}, "host path 'qelhost.exe' is not absolute"},
};

// Lets GoogleTest print a row by its name in place of its raw bytes. It has to stay in the
// namespace of BadArgs to be found.
void PrintTo(const BadArgs& b, std::ostream* os) { *os << b.name; }

// Takes the fixture's registry and folder so that a refused command can be shown to have touched
// neither.
class BadArguments : public WindowsInstall, public ::testing::WithParamInterface<BadArgs> {};

// Every row must be refused before anything is written, hence the snapshots around the run.
TEST_P(BadArguments, AreToldWhatIsWrongAndChangeNothing) {
  MemoryRegistry::Keys before = reg_.keys();
  std::set<std::string> files = treeOf(work_);
  std::vector<std::string> args;
  // The table is built before any fixture exists and cannot know the temporary folder, so its
  // placeholders are filled in here. For MISSING the folder is absent as well as the file.
  for (const auto& a : GetParam().args)
    args.push_back(a == "FOLDER" ? programs_.string() : a == "MISSING" ? (work_ / "gone" / "qelhost.exe").string() : a);
  expectUsageError(run(args), GetParam().message);
  EXPECT_EQ(before, reg_.keys());
  EXPECT_EQ(files, treeOf(work_));
}

INSTANTIATE_TEST_SUITE_P(Table, BadArguments, ::testing::ValuesIn(kBadArgs),
                         [](const ::testing::TestParamInfo<BadArgs>& info) { return std::string(info.param.name); });

// Help is a success and goes to standard output, unlike the pointer to it in a usage error.
TEST_F(WindowsInstall, HelpNamesEveryBrowserAndTheKeys) {
  Result r = run({"--help"});
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("chromium, chrome, edge or firefox")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("NativeMessagingHosts\\com.quelmoor.qelhost")) << r.out;
}

}  // namespace
