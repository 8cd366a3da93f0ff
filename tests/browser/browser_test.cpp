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
TEST_F(RealBrowser, SheetPhotoIsGradedAsItsTruthHasIt) {
  const std::string sheets = QELHOST_SHEET_DATA_DIR;
  fs::copy_file(sheets + "/type15-upside-down.png", work_ / "extension/sheet.png");
  Json::Value truth;
  {
    Json::CharReaderBuilder b;
    std::string errors;
    std::ifstream in(sheets + "/type15-upside-down.json");
    ASSERT_TRUE(Json::parseFromStream(b, in, &truth, &errors)) << errors;
  }
  registerHost(kExtensionId);
  ASSERT_EQ("hello", startBrowser()["event"].asString());
  ASSERT_EQ("connected", step(op("connect"))["event"].asString());

  Json::Value s = op("postPhoto");
  s["photo"] = "sheet.png";
  s["message"] = request("processImage", "onSheet");
  s["message"]["qrdata"] = "from the camera";
  s["message"]["rotation"] = 0;
  s["await"] = "onSheet";
  s["timeoutMs"] = 60000;
  Json::Value r = step(s);
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  const Json::Value& results = r["message"]["results"];
  ASSERT_EQ(truth["questions"].size() + 1, results.size()) << jsonText(r);
  EXPECT_EQ(truth["StudentID"].asString(), results[0]["StudentID"].asString());
  EXPECT_EQ("15", results[0]["type"].asString());
  for (Json::ArrayIndex q = 0; q < truth["questions"].size(); ++q) {
    EXPECT_EQ(truth["questions"][q]["answer"].asString(), results[q + 1]["answer"].asString()) << "question " << q + 1;
  }

  // The same sheet again is not answered; the next request is.
  s["message"]["callback"] = "repeat";
  s["await"] = "repeat";
  s["timeoutMs"] = 3000;
  r = step(s);
  EXPECT_EQ("timeout", r["event"].asString()) << jsonText(r);
  r = post(request("isVersionVorlenSupported", "after"), "after");
  EXPECT_EQ("message", r["event"].asString()) << jsonText(r);
  // Kept in the user's data folder: XDG_DATA_HOME, the test's own here.
  EXPECT_TRUE(fs::exists(work_ / "data/Quelmoor/BubbleSheet Scans"));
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

// The same with a simulated RF Gen3 receiver beside the PELM base: the scan
// takes the Gen3 receiver and its votes reach the extension.
TEST_F(RealBrowser, VotesOfTheSimulatedGen3ReceiverReachTheExtension) {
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
  ASSERT_EQ("ok", bench.command("gen3 attach"));

  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan;
  ASSERT_TRUE(parseJson(R"({"callback":"onScan","results":{"receivers":[{"receiver":"0"},{"type":"QEL Gen3 RF"}],)"
                        R"("status":"connected"}})",
                        &scan));
  EXPECT_EQ(scan, r["message"]) << jsonText(r);

  r = post(request("start", "onVote"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  r = post(request("isVersionVorlenSupported", "started"), "started");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);

  struct Press {
    const char* serial;
    int pad;
    const char* key;
    int charge;
  } presses[] = {{"0a1b2c", 298, "A", 3}, {"ffffff", 4095, "B", 0}, {"000102", 7, "C", 2}};
  for (const Press& p : presses) {
    ASSERT_EQ("ok 1", bench.command(std::string("gen3 press ") + p.serial + " " + std::to_string(p.pad) + " " + p.key +
                                    " " + std::to_string(p.charge)));
  }
  for (const Press& p : presses) {
    Json::Value vote(Json::objectValue);
    vote["charge"] = std::to_string(p.charge * 64);
    vote["joined"] = "0";
    vote["keyid"] = p.key;
    vote["padid"] = std::to_string(p.pad);
    vote["rev"] = "0.0";
    vote["serialnum"] = p.serial;
    Json::Value expected(Json::objectValue);
    expected["callback"] = "onVote";
    expected["results"].append(vote);
    r = take("onVote");
    ASSERT_EQ("message", r["event"].asString()) << p.serial << ": " << jsonText(r);
    EXPECT_EQ(expected, r["message"]) << p.serial;
  }

  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(bench.waitForHangUp(kProcessEndLimit)) << "the host did not end";
  std::vector<devbench::BenchControl::Packet> packets = bench.packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(0x10, packets.back().directive) << "the receiver was told to stop accepting votes";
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
