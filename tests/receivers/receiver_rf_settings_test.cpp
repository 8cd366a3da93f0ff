// The PELM RF receiver's keypress counts, settings, keypad lists, training
// and channel, against the simulated base.
#include "tests/receivers/receiver_rf_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace qeltest;
using ReceiverRFSettings = ReceiverRFBenchTest;

const char* const kEmptyList =
    R"({"message":"Error. Directive 10 was sent successfully but no bytes successfully returned.","status":"0"})";

TEST_F(ReceiverRFSettings, KeypressCountsPerKeypadInSerialOrder) {
  connect();
  base().addKeypad(0xDEF012, 2);
  base().addKeypad(0x00ABCD, 1);
  ASSERT_TRUE(press(0xDEF012, '1'));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(0x00ABCD, '2'));
  // connect alone accepts no votes, so presses go into the counts. They come in through the read
  // thread and the poll timer, so the test waits for 1 + 3 = 4 before it reads them.
  ASSERT_TRUE(waitForCounted(4));
  // The order is that of the numeric serials, not of the presses, and the serial text has no
  // leading zeros here, unlike in the keypad lists.
  EXPECT_EQ(R"([{"numKeypresses":3,"serial":"abcd"},{"numKeypresses":1,"serial":"def012"}])",
            jsonText(receiver_->getKeypressCounts()));
  EXPECT_EQ(1u, log_.count("\r\n    Inside QELReceiverRF::getKeypressCounts()."));
  EXPECT_EQ(1u, log_.count("\r\n returning RetVal.toStyledString():  ["));

  EXPECT_TRUE(receiver_->resetKeyPressCounts());
  EXPECT_EQ(R"({"message":"Success.  No keypads were pressed.","status":"1"})",
            jsonText(receiver_->getKeypressCounts()));
}

TEST_F(ReceiverRFSettings, NoPressesGiveTheSuccessReply) {
  EXPECT_EQ(R"({"message":"Success.  No keypads were pressed.","status":"1"})",
            jsonText(receiver_->getKeypressCounts()));
  EXPECT_TRUE(receiver_->resetKeyPressCounts());
}

TEST_F(ReceiverRFSettings, KeypadListsNumberTheKeypadsInListOrder) {
  connect();
  base().addKeypad(0x00ABCD, 7);
  base().addKeypad(0xDEF012, 3);
  // The number is the place in the list, from 1; the pad ids 7 and 3 stored in the base do not
  // show. The two replies differ in the spelling of their member, padid and padID.
  EXPECT_EQ(R"([{"padid":1,"serial":"00abcd"},{"padid":2,"serial":"def012"}])",
            jsonText(receiver_->getSerialNumberList()));
  EXPECT_EQ(R"([{"padID":1,"serial":"00abcd"},{"padID":2,"serial":"def012"}])",
            jsonText(receiver_->getFactorySerialNumberList()));
  std::vector<devbench::PelmPacket> got = base().received();
  // The first of the three packets is the one connect sent to switch polling on. Both list calls
  // then send directive 0x10.
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(0x10, got[1].directive);
  EXPECT_EQ(0x10, got[2].directive);
  EXPECT_TRUE(got[2].payload.empty());
}

TEST_F(ReceiverRFSettings, AnEmptyKeypadListIsAnError) {
  connect();
  EXPECT_EQ(kEmptyList, jsonText(receiver_->getSerialNumberList()));
  EXPECT_EQ(kEmptyList, jsonText(receiver_->getFactorySerialNumberList()));
}

TEST_F(ReceiverRFSettings, FailedKeypadListExchanges) {
  connect();
  base().addKeypad(0x00ABCD, 1);
  // Fills the stored list, so that the loop can show that a failed exchange empties it.
  ASSERT_EQ(1u, receiver_->getSerialNumberList().size());
  struct Case {
    const char* name;
    std::function<Json::Value(QELReceiverRF&)> call;
    std::string reply;
  } cases[] = {
      {"keypad list", [](QELReceiverRF& r) { return r.getSerialNumberList(); },
       R"({"message":"Error occurred attempting to process Directive 10.","status":"0"})"},
      {"factory list", [](QELReceiverRF& r) { return r.getFactorySerialNumberList(); },
       R"({"message":"Error occurred attempting to process Directive 20.","status":"0"})"},
  };
  for (const Case& c : cases) {
    // The helper counts the packets received so far, so it has to run before the call; its thread
    // must be joined before the next round assigns a new one.
    answerNextWithError(0x13);
    EXPECT_EQ(c.reply, jsonText(c.call(*receiver_))) << c.name;
    joinErrorReply();
    EXPECT_TRUE(receiver_->keypadSerialList().empty()) << c.name << ": the old list is not kept";
  }
}

TEST_F(ReceiverRFSettings, SettingsTextFromTheBaseProperties) {
  connect();
  Json::Value settings = receiver_->getSettings();
  // Success is a JSON string holding text and failure is an object, so isString tells them apart.
  // Numbers in the text are decimal: directive 0x81 is 129 and the serial bytes 0x12, 0xAB, 0xCD
  // are 18, 171, 205.
  ASSERT_TRUE(settings.isString()) << jsonText(settings);
  EXPECT_EQ(
      "{\"receiver settings\":{\"STX\":2, \"DIR\":129, \"LOM\":8, \"BaseID\":1, \"BaseFrequencyIndex\":7, "
      "\"FirmwareMajor\":2, \"FirmwareMinor\":5, \"BaseSerialMSB\":18, \"BaseSerialMidSB\":171, "
      "\"BaseSerialLSB\":205, \"EnablePolling\":1, \"AcceptAllVotes\":0, \"AckAllVotes\":0}}",
      settings.asString());
  EXPECT_EQ(1u, log_.count("inside QELReceiverRF::getSettings()"));
  EXPECT_EQ(0x02, base().received().back().directive);
}

TEST(ReceiverRFSettingsText, FlagsAreTheirBits) {
  // Each flag prints as its masked bit, not as 0 or 1: 0x07 gives 1, 2 and 4. Bits 3 to 7 do not
  // show, so 0xF8 gives three zeros.
  struct Case {
    unsigned char flags;
    const char* tail;
  } cases[] = {
      {0x07, "\"EnablePolling\":1, \"AcceptAllVotes\":2, \"AckAllVotes\":4}}"},
      {0x02, "\"EnablePolling\":0, \"AcceptAllVotes\":2, \"AckAllVotes\":0}}"},
      {0xF8, "\"EnablePolling\":0, \"AcceptAllVotes\":0, \"AckAllVotes\":0}}"},
  };
  for (const Case& c : cases) {
    TickedReceiver t;
    t.feed(replyFrame(0x81, {3, 9, 1, 0, 0x12, 0x34, 0x56, c.flags}));
    t.tick();
    EXPECT_EQ(std::string("{\"receiver settings\":{\"STX\":2, \"DIR\":129, \"LOM\":8, \"BaseID\":3, "
                          "\"BaseFrequencyIndex\":9, \"FirmwareMajor\":1, \"FirmwareMinor\":0, \"BaseSerialMSB\":18, "
                          "\"BaseSerialMidSB\":52, \"BaseSerialLSB\":86, ") +
                  c.tail,
              t.receiver.settingsToJsonText())
        << int(c.flags);
  }
}

TEST_F(ReceiverRFSettings, NoReplyToGetSettings) {
  connect();
  base().setSilent(true);
  EXPECT_EQ(R"({"message":"Failed to get settings for RF receiver.","status":"0"})",
            jsonText(receiver_->getSettings()));
  EXPECT_EQ(1u, log_.count("Timeout forced exit of while loop waiting on base to respond."));
}

TEST_F(ReceiverRFSettings, TrainSendsTheSerialsLow24BitsAndThePadId) {
  connect();
  // The text is read as hexadecimal, even beyond 32 bits, and its low 24 bits go out high byte
  // first: of 12345678901 the digits 678901 remain, sent as 0x67, 0x89, 0x01. The pad id keeps its
  // low byte, 0x105 becoming 0x05.
  struct Case {
    const char* serial;
    int pad;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"a1b2c3", 7, {0xA1, 0xB2, 0xC3, 0x07}},
      {"A1B2C3", 8, {0xA1, 0xB2, 0xC3, 0x08}},
      {"ffa1b2c3", 7, {0xA1, 0xB2, 0xC3, 0x07}},
      {"12345678901", 1, {0x67, 0x89, 0x01, 0x01}},
      {"abcd", 2, {0x00, 0xAB, 0xCD, 0x02}},
      {"0x0a0b0c", 3, {0x0A, 0x0B, 0x0C, 0x03}},
      {"def012", 0x105, {0xDE, 0xF0, 0x12, 0x05}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(receiver_->train(c.serial, c.pad)) << c.serial;
    devbench::PelmPacket got = base().received().back();
    EXPECT_EQ(0x13, got.directive) << c.serial;
    EXPECT_EQ(c.payload, got.payload) << c.serial;
  }
  std::vector<std::pair<uint32_t, uint8_t>> trained = base().keypads();
  // The third case ends in the same 24 bits as the second and sets pad 7 again after pad 8.
  EXPECT_NE(trained.end(), std::find(trained.begin(), trained.end(), std::pair<uint32_t, uint8_t>{0xA1B2C3, 7}));
}

TEST_F(ReceiverRFSettings, TrainRefusesASerialThatIsNotHexadecimal) {
  connect();
  const size_t before = base().received().size();
  // The whole text must be digits after an optional 0x, and at least one digit is needed; a bad
  // character at the end is refused too.
  for (const char* serial : {"", "xyz", "12 34", "0x", "a1b2c3!"}) {
    EXPECT_FALSE(receiver_->train(serial, 1)) << serial;
  }
  EXPECT_EQ(before, base().received().size()) << "nothing is sent for them";
  EXPECT_EQ(5u, log_.count("train(): the serial text is not hexadecimal"));
}

TEST_F(ReceiverRFSettings, TrainThatTheBaseRefuses) {
  connect();
  EXPECT_FALSE(receiver_->train("000000", 1));  // the base takes no keypad with serial 0
  EXPECT_EQ(1u, log_.count("Dir13 (train directive) -- sendToBase() failed"));
  EXPECT_EQ(1u, log_.exact("Base Error received: Invalid Serial"));
}

TEST_F(ReceiverRFSettings, SetSettingsSendsTheChannel) {
  connect();
  // The channel goes out as its low 8 bits and the call still succeeds: 0x1FF and -1 both become
  // 0xFF. It is the middle one of the three payload bytes.
  struct Case {
    int channel;
    uint8_t sent;
  } cases[] = {{5, 5}, {0, 0}, {0x1FF, 0xFF}, {-1, 0xFF}};
  for (const Case& c : cases) {
    EXPECT_TRUE(receiver_->setSettings(c.channel)) << c.channel;
    devbench::PelmPacket got = base().received().back();
    EXPECT_EQ(0x03, got.directive);
    EXPECT_EQ((std::vector<uint8_t>{3, c.sent, 0}), got.payload) << c.channel;
    EXPECT_EQ(c.sent, base().channel());
  }
}

}  // namespace
