// A real Chromium, headless, with a fresh profile, loads the project's test
// extension; the browser finds qelhost through the manifest that
// qelhost-install wrote, and the extension talks to it as a user's extension
// does. The extension reports each outcome to a server of this test on
// 127.0.0.1 and gets its next step in the answer (see extension/background.js).
#include "tests/browser/browser_fixture.h"
#include "tools/devbench/bench_control.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
// Chromium derives it from the "key" in extension/manifest.json: the first 32
// hex digits of the SHA-256 of the decoded key, with 0-9a-f written as a-p.
constexpr const char* kExtensionId = "ghmhihgabaogcjmodnpaegmpiphpobcd";
constexpr const char* kOtherExtensionId = "abcdefghijklmnopabcdefghijklmnop";

using namespace qelbrowser;

class RealBrowser : public BrowserTest {
 protected:
  fs::path browserProgram() const override { return kChromium; }
  const char* installName() const override { return "chromium"; }
  // Chromium's profile is XDG_CONFIG_HOME/chromium, so the per-user manifest
  // lands in <user-data-dir>/NativeMessagingHosts, where this browser looks.
  fs::path userDataDir() const { return work_ / "config/chromium"; }
  fs::path manifestPath() const override { return userDataDir() / "NativeMessagingHosts/com.quelmoor.qelhost.json"; }
  std::vector<std::string> browserArguments() const override {
    return {"--headless=new",
            "--no-sandbox",  // the tests run as root; a user's browser keeps its sandbox
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--password-store=basic",
            "--enable-logging=stderr",
            "--user-data-dir=" + userDataDir().string(),
            "--load-extension=" + (work_ / "extension").string(),
            "--disable-extensions-except=" + (work_ / "extension").string(),
            "about:blank"};
  }
};

TEST_F(RealBrowser, ExtensionTalksToTheHostThatInstallRegistered) {
  registerHost(kExtensionId);
  // Chromium starts the host with the extension's origin, and keeps its
  // standard error in the browser's own.
  expectSession(kExtensionId, {std::string("chrome-extension://") + kExtensionId + "/"}, true);
}

// A photo of an answer sheet, read by the extension into a data URL and
// sent as "processImage": graded as its ground truth has it, once.
TEST_F(RealBrowser, SheetPhotoIsGradedAsItsTruthHasIt) { expectSheetPhotoGraded(kExtensionId); }

// The host's test build, registered as the host, with a simulated PELM RF base
// plugged into the bench inside it: votes reach the extension under the
// callback of "start", each as the host sent it.
TEST_F(RealBrowser, VotesOfTheSimulatedBaseReachTheExtension) { expectVotesOfTheSimulatedBase(kExtensionId); }

const Refusal kRefusals[] = {
    {"OtherExtensionRegistered", kOtherExtensionId, HostKind::Real,
     "Access to the specified native messaging host is forbidden."},
    {"NothingRegistered", nullptr, HostKind::Real, "Specified native messaging host not found."},
    {"HostBinaryMissing", kExtensionId, HostKind::Missing, "Specified native messaging host not found."},
    {"HostEndsWithoutAnswer", kExtensionId, HostKind::EndsWithoutAnswer, "Native host has exited."},
};

class RealBrowserRefusal : public RealBrowser, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealBrowserRefusal, ExtensionIsToldAndNoHostRuns) { expectRefusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Access, RealBrowserRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
