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
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  EXPECT_EQ(kExtensionId, hello["id"].asString()) << "the key in the manifest fixes the id";

  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);

  // The version reply, exactly.
  r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value version(Json::objectValue);
  version["callback"] = "onVersion";
  version["results"] = kVersion;
  EXPECT_EQ(version, r["message"]) << jsonText(r);

  // One host for the port, started with the extension's origin.
  std::vector<HostProcess> hosts = runningHosts();
  ASSERT_EQ(1u, hosts.size()) << "hosts running under the browser";
  HostProcess host = hosts[0];
  std::vector<std::string> args = commandLine(host.pid);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::string("chrome-extension://") + kExtensionId + "/", args[1]);

  // "scan": a reply envelope under its callback; what it holds depends on the receivers present.
  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan = r["message"];
  ASSERT_TRUE(scan.isObject()) << jsonText(scan);
  EXPECT_EQ((std::vector<std::string>{"callback", "results"}), scan.getMemberNames()) << jsonText(scan);
  EXPECT_EQ("onScan", scan["callback"].asString());

  // The channel is the host's standard input and output, and nothing else.
  std::vector<std::string> channel = channelProblems(host.pid, browser_);
  EXPECT_TRUE(channel.empty()) << channel.front();

  // The same host answers again: the port keeps one process for its life. Replies
  // that come while the extension waits for none are kept for it, as votes will be.
  r = post(request("isVersionVorlenSupported", "again"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  r = take("again");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
  EXPECT_FALSE(hasEnded(host));
  EXPECT_EQ(1u, runningHosts().size());

  // Votes of the simulated PELM RF base: VotesOfTheSimulatedBaseReachTheExtension, with
  // the host's test build. A graded "processImage" belongs here once it has landed.

  // Closing the port ends the host: the browser closes its input, and the host
  // leaves by itself (its stderr, which is the browser's, says it saw the end).
  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(waitUntilEnded(host)) << "host " << host.pid << " still runs after the extension disconnected";
  EXPECT_NE(std::string::npos, browserLog().find("DETECTED broken pipe. Cleaning up"));

  // A one-shot request starts a host of its own for one reply.
  Json::Value once = op("sendNative");
  once["message"] = request("isVersionVorlenSupported", "onOnce");
  r = step(once);
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
}

// The host's test build, registered as the host, with a simulated PELM RF base
// plugged into the bench inside it: votes reach the extension under the
// callback of "start", each as the host sent it.
TEST_F(RealBrowser, VotesOfTheSimulatedBaseReachTheExtension) {
  devbench::BenchControl bench;
  ASSERT_TRUE(bench.listening());
  extraEnvironment_.push_back(bench.environmentEntry());
  registerHost(kExtensionId, QELHOST_DEVBENCH_BINARY);
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);
  ASSERT_TRUE(bench.acceptHost(kStepLimit)) << "the bench in the host never connected";
  ASSERT_EQ("ok", bench.command("attach"));
  const std::pair<const char*, int> keypads[] = {{"00abcd", 1}, {"def012", 2}, {"0a0b0c", 3}};
  for (const auto& k : keypads) ASSERT_EQ("ok", bench.command(std::string("keypad ") + k.first + " " + std::to_string(k.second)));

  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan;
  ASSERT_TRUE(parseJson(R"({"callback":"onScan","results":{"receivers":[{"receiver":"0"},{"type":"QEL RF"}],)"
                        R"("status":"connected"}})",
                        &scan));
  EXPECT_EQ(scan, r["message"]) << jsonText(r);

  r = post(request("start", "onVote"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  // Requests are handled in order: once this one is answered, "start" has been.
  r = post(request("isVersionVorlenSupported", "started"), "started");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);

  const char* answers = "ABCDERL";
  for (int i = 0; i < 9; ++i) {
    const auto& k = keypads[i % 3];
    ASSERT_EQ("ok 1", bench.command(std::string("press ") + k.first + " " + static_cast<char>('1' + i % 7)));
  }
  for (int i = 0; i < 9; ++i) {
    const auto& k = keypads[i % 3];
    Json::Value vote(Json::objectValue);
    vote["charge"] = "3";
    vote["joined"] = "1";
    vote["keyid"] = std::string(1, answers[i % 7]);
    vote["padid"] = std::to_string(k.second);
    vote["rev"] = "1.4";
    vote["serialnum"] = k.first;
    Json::Value expected(Json::objectValue);
    expected["callback"] = "onVote";
    expected["results"].append(vote);
    r = take("onVote");
    ASSERT_EQ("message", r["event"].asString()) << "vote " << i << ": " << jsonText(r);
    EXPECT_EQ(expected, r["message"]) << "vote " << i;
  }

  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(bench.waitForPackets(0x04, 1, kProcessEndLimit)) << "the base was not told to disconnect";
  EXPECT_TRUE(bench.waitForHangUp(kProcessEndLimit)) << "the host did not end";
}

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
