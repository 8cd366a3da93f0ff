// A real Firefox (Debian's ESR), headless, with a fresh profile of its own,
// runs the project's test extension; Firefox finds qelhost through the
// manifest that qelhost-install wrote, and the extension talks to it as a
// user's extension does, with the steps of the Chromium test.
//
// The extension has a fixed add-on id and lies in the test's profile, found
// through a proxy file that names its folder; the ESR build honours
// "signatures not required". Everything the browser and the host write goes
// to the test's folder: its HOME, XDG folders, TMPDIR and profile.
#include "tests/browser/browser_fixture.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

using namespace qelbrowser;

constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";
constexpr const char* kExtensionId = "qelhost-test@quelmoor.example";
constexpr const char* kOtherExtensionId = "another-quiz@quelmoor.example";

// A fresh profile: no first-run pages, no updates or reports, and the test
// extension enabled though it is unsigned and was not installed by the user.
constexpr const char* kPreferences = R"(user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
user_pref("extensions.startupScanScopes", 15);
user_pref("extensions.update.enabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
)";

class RealFirefox : public BrowserTest {
 protected:
  fs::path browserProgram() const override { return kFirefox; }
  const char* installName() const override { return "firefox"; }
  fs::path manifestPath() const override { return work_ / "home/.mozilla/native-messaging-hosts/com.quelmoor.qelhost.json"; }
  std::vector<std::string> browserArguments() const override {
    return {"--headless", "--no-remote", "--profile", (work_ / "profile").string(), "about:blank"};
  }
  void prepareProfile() override {
    fs::copy_file(QELHOST_FIREFOX_EXTENSION_DIR "/manifest.json", work_ / "extension/manifest.json",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(work_ / "profile/extensions");
    // A proxy file: named by the add-on id, holding the folder of the unpacked extension.
    std::ofstream(work_ / "profile/extensions" / kExtensionId) << (work_ / "extension").string();
    std::ofstream(work_ / "profile/user.js") << kPreferences;
    extraEnvironment_.push_back("MOZ_CRASHREPORTER_DISABLE=1");
  }
};

TEST_F(RealFirefox, ExtensionTalksToTheHostThatInstallRegistered) {
  registerHost(kExtensionId);
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  EXPECT_EQ(kExtensionId, hello["id"].asString()) << "the manifest fixes the add-on id";

  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);

  // The version reply, exactly.
  r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value version(Json::objectValue);
  version["callback"] = "onVersion";
  version["results"] = kVersion;
  EXPECT_EQ(version, r["message"]) << jsonText(r);

  // One host, started with the manifest's path and the add-on id.
  std::vector<HostProcess> hosts = runningHosts();
  ASSERT_EQ(1u, hosts.size()) << "hosts running under the browser";
  HostProcess host = hosts[0];
  std::vector<std::string> args = commandLine(host.pid);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(manifestPath().string(), args[1]);
  EXPECT_EQ(kExtensionId, args[2]);

  // "scan": a reply envelope under its callback.
  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan = r["message"];
  ASSERT_TRUE(scan.isObject()) << jsonText(scan);
  EXPECT_EQ((std::vector<std::string>{"callback", "results"}), scan.getMemberNames()) << jsonText(scan);
  EXPECT_EQ("onScan", scan["callback"].asString());

  // The channel is the host's standard input and output, and nothing else.
  std::vector<std::string> channel = channelProblems(host.pid, browser_);
  EXPECT_TRUE(channel.empty()) << channel.front();

  r = post(request("isVersionVorlenSupported", "again"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  r = take("again");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
  EXPECT_FALSE(hasEnded(host));

  // Disconnecting ends the host: Firefox closes its input. (Firefox shows the
  // host's standard error in its Browser Console only, so the host's own
  // word that it saw the end is not in this log.)
  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(waitUntilEnded(host)) << "host " << host.pid << " still runs after the extension disconnected";

  // A one-shot request starts a host of its own for one reply.
  Json::Value once = op("sendNative");
  once["message"] = request("isVersionVorlenSupported", "onOnce");
  r = step(once);
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
}

const Refusal kRefusals[] = {
    {"OtherExtensionRegistered", kOtherExtensionId, HostKind::Real, "No such native application com.quelmoor.qelhost"},
    {"NothingRegistered", nullptr, HostKind::Real, "No such native application com.quelmoor.qelhost"},
    {"HostBinaryMissing", kExtensionId, HostKind::Missing, "An unexpected error occurred"},
    {"HostEndsWithoutAnswer", kExtensionId, HostKind::EndsWithoutAnswer, ""},  // the port just closes
};

class RealFirefoxRefusal : public RealFirefox, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealFirefoxRefusal, ExtensionIsToldAndNoHostRuns) { expectRefusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Access, RealFirefoxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
