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
  // Firefox starts the host with the manifest's path and the add-on id, and
  // shows its standard error in the Browser Console only.
  expectSession(kExtensionId, {manifestPath().string(), kExtensionId}, false);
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
