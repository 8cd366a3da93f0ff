// The RF Gen3 receiver's reports byte for byte, and its decoding of votes
// and replies.
#include "receivers/drivers/receiver_gen3.h"
#include "receivers/protocol/gen3_reports.h"
#include "tests/receivers/pelm_bench_support.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

using qeltest::Bytes;

// "10 00 64 24*00 ..." : hexadecimal bytes, N*XX for a run.
Bytes hexBytes(const std::string& text) {
  // Splits the text at spaces; a count before the star is decimal and the byte after it
  // hexadecimal, so "24*00" gives 24 zero bytes and "9*FF" nine bytes of 0xFF.
  Bytes out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    // Trailing spaces leave nothing to read; without this break an empty word would reach
    // std::stoul, which throws.
    if (at >= text.size()) break;
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    size_t star = word.find('*');
    size_t count = star == std::string::npos ? 1 : std::stoul(word.substr(0, star));
    std::string byte = star == std::string::npos ? word : word.substr(star + 1);
    out.insert(out.end(), count, static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
    at = end;
  }
  return out;
}

// JsonCpp keeps object members sorted by name, and an empty indentation puts everything on one
// line, so the expected strings in these tests list their keys alphabetically without spaces.
std::string jsonText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Word 1 is 100 = 0x64 and word 2 is 1, which give the "00 64 00 01" in kDir16Head. Byte 13 goes
// out with 0x40 added, so 2 becomes 0x42; byte 14 goes out as given.
CDir16 senderFields(bool accepting, uint8_t byte14) {
  CDir16 dir;
  dir.m_nWord1 = 100;
  dir.m_nWord2 = 1;
  dir.m_bTurnPowerOn = true;
  dir.m_bStartAcceptingVotes = accepting;
  dir.m_nByte13 = 2;
  dir.m_nByte14 = byte14;
  dir.m_nExtraFlags = 0;
  return dir;
}

// The head covers bytes 0 to 11 and the tail bytes 15 to 61 (3 + 24 + 9 + 6 + 5 = 47). With the
// three bytes of a case between them that makes 62, and the CRC fills the last two places.
const char* const kDir16Head = "10 00 64 00 01 00 30 00 00 00 00 00 ";
const char* const kDir16Tail = " 1D 08 0D 24*00 9*FF 07 01 01 01 01 20 5*00 ";

TEST(Gen3Reports, TheThreeDirective16ReportsOfTheSenders) {
  struct Case {
    const char* use;
    bool accepting;
    uint8_t byte14;
    // Byte 12 carries the flags: 0x01 for power and 0x04 for accepting votes, hence 05 in the
    // first case and 01 in the other two.
    const char* bytes12to14;
    const char* crc;
  } cases[] = {
      {"enable polling", true, 2, "05 42 02", "10 0D"},
      {"disable pad voting", false, 0, "01 42 00", "7C 20"},
      {"shut down at disconnection", false, 2, "01 42 02", "A5 BA"},
  };
  for (const Case& c : cases) {
    const Bytes expected = hexBytes(std::string(kDir16Head) + c.bytes12to14 + kDir16Tail + c.crc);
    // Checks the table's own length first, so a miscounted run in the text isn't mistaken for a
    // wrong report.
    ASSERT_EQ(64u, expected.size()) << c.use;
    EXPECT_EQ(expected, senderFields(c.accepting, c.byte14).GetBytes()) << c.use;
  }
}

TEST(Gen3Reports, Directive16FieldsLandWhereTheLayoutPutsThem) {
  CDir16 dir = senderFields(false, 0x33);
  // With both flags off, byte 12 must hold the extra flags alone, 0x10.
  dir.m_bTurnPowerOn = false;
  dir.m_nWord1 = 0xABCD;
  dir.m_nWord2 = 0x0102;
  dir.m_nByte13 = 0xC5;     // 0x40 + 0xC5 wraps to 0x05
  dir.m_nExtraFlags = 0x10;
  Bytes b = dir.GetBytes();
  ASSERT_EQ(64u, b.size());
  // The two words are stored high byte first, the opposite of the CRC at the end of the same
  // report.
  EXPECT_EQ((Bytes{0xAB, 0xCD, 0x01, 0x02}), Bytes(b.begin() + 1, b.begin() + 5));
  EXPECT_EQ(0x10, b[12]);
  EXPECT_EQ(0x05, b[13]);
  EXPECT_EQ(0x33, b[14]);
  // The CRC is taken here over the finished 64 bytes, while report() takes it over 62 before
  // appending, so its value must not depend on the two stored CRC bytes.
  EXPECT_EQ(gen3::packetCrc(b), b[62] + 256 * b[63]) << "stored low byte first";
}

TEST(Gen3Reports, Directive16LogsItsFlagsAndRunningCrcs) {
  // The capture has to exist before GetBytes() runs, since the lines are written while the report
  // is being built.
  qeltest::LogCapture log;
  senderFields(true, 2).GetBytes();
  EXPECT_EQ(1u, log.exact("\r\n inside CDir16::GetBytes()"));
  EXPECT_EQ(1u, log.exact(
                    "\r\n setting bit to make receiver start accepting votes. m_bStartAcceptingVotes is interpreted to be true"));
  EXPECT_EQ(1u, log.exact("\r\n setting bit to turn power on. m_bTurnPowerOn is interpreted to be true. AAA"));
  // 52225 is 0xCC01. The closing 3344 = 0x0D10 is the same CRC that the "enable polling" case
  // stores as "10 0D".
  EXPECT_EQ(1u, log.count("\r\n CDir16::GetBytes() CRCs: 52225,"));  // CRC after the byte 0x10
  EXPECT_EQ(1u, log.count(",3344,"));                                  // and after the last: 0x0D10
  // Emptied so that the counts below belong to the second report only.
  log.clear();
  CDir16 off = senderFields(false, 0);
  off.m_bTurnPowerOn = false;
  off.GetBytes();
  EXPECT_EQ(1u, log.exact("\r\n NOT setting bit to  make receiver start accepting votes. m_bStartAcceptingVotes is "
                          "interpreted to be false"));
  EXPECT_EQ(1u, log.exact("\r\n NOT setting bit to turn power on. m_bTurnPowerOn is interpreted to be false. BBB"));
}

TEST(Gen3Reports, TheConfigurationRequestAndItsOutputReport) {
  qeltest::LogCapture log;
  // One kind byte, 61 zeros and the CRC make 64. The CRC 0x110F is stored as 0F 11 and logged in
  // decimal as 4367 (17 * 256 + 15).
  const Bytes packet = CDir17().GetBytes();
  EXPECT_EQ(hexBytes("11 61*00 0F 11"), packet);
  // outputReport() puts a zero report number in front, which turns the 64 bytes into 65.
  EXPECT_EQ(hexBytes("00 11 61*00 0F 11"), gen3::outputReport(packet));
  EXPECT_EQ(65u, gen3::outputReport(packet).size());
  EXPECT_EQ(1u, log.exact("-- CRC: 4367"));
  EXPECT_EQ(1u, log.count("  CRCs ----------  "));
}

TEST(Gen3Reports, APelmPacketTravelsUnscrambledAfterTheReportNumber) {
  // The 8 bytes keep their values and order; 56 zeros fill the report up to 1 + 64 bytes.
  const Bytes training = hexBytes("02 06 03 03 00 00 44 78");
  EXPECT_EQ(hexBytes("00 02 06 03 03 00 00 44 78 56*00"), gen3::outputReport(training));
  EXPECT_EQ(65u, gen3::outputReport(Bytes(80, 0x01)).size()) << "cut to 64 bytes after the report number";
}

// A 64-byte report with its CRC, low byte first; bytes given by index.
Bytes report(unsigned char kind, const std::vector<std::pair<size_t, unsigned char>>& bytes) {
  // Leaves room for the CRC, so indexes must stay below 62; they are not checked. A later entry
  // for the same index overwrites an earlier one.
  Bytes r(62, 0);
  r[0] = kind;
  for (const auto& [at, value] : bytes) r[at] = value;
  // The CRC is worked out from the 62 bytes before appendCrc() lengthens the vector.
  gen3::appendCrc(r, gen3::packetCrc(r));
  return r;
}

TEST(Gen3Reports, TheInputCheckDropsWhatTheReadLoopDrops) {
  const Bytes vote = report(0x80, {{6, 1}});
  Bytes highFirst = vote;
  std::swap(highFirst[62], highFirst[63]);
  // If both CRC bytes were equal, the swap would change nothing and the "high byte first" case
  // would really be a good report.
  ASSERT_NE(highFirst[62], highFirst[63]);
  Bytes badCrc = vote;
  badCrc[63] ^= 0x01;
  // Each bad case spoils one thing only: "63 bytes" passes the good vote with a smaller count, and
  // the 0x81 report has a correct CRC, so its verdict can come only from the first byte.
  struct Case {
    const char* name;
    Bytes bytes;
    int count;
    gen3::InputVerdict verdict;
  } cases[] = {
      {"a good vote", vote, 64, gen3::InputVerdict::kGood},
      {"a good reply", report(0x90, {{1, 0x10}}), 64, gen3::InputVerdict::kGood},
      {"63 bytes", vote, 63, gen3::InputVerdict::kWrongLength},
      {"first byte 0x81", report(0x81, {}), 64, gen3::InputVerdict::kWrongKind},
      {"CRC stored high byte first", highFirst, 64, gen3::InputVerdict::kBadCrc},
      {"CRC wrong", badCrc, 64, gen3::InputVerdict::kBadCrc},
  };
  for (const Case& c : cases) EXPECT_EQ(c.verdict, gen3::checkInputReport(c.bytes.data(), c.count)) << c.name;
}

TEST(Gen3Votes, TheWorkedVote) {
  // Byte 5, 0xC1, is shared: its top two bits are the charge (0xC0 = 192) and its low nibble the
  // high part of the pad id, so the pad is 1 * 256 + 0x2A = 298. The spaces in the key text are
  // kept.
  const Bytes r = report(0x80, {{2, 0x0A}, {3, 0x1B}, {4, 0x2C}, {5, 0xC1}, {6, 0x2A}, {11, 'A'}, {12, ' '}, {13, ' '}});
  const Gen3Vote v = QELReceiverRFGen3::DeserializeVote(r);
  EXPECT_EQ(0xC0, v.charge);
  EXPECT_EQ(0x01, v.padIdHigh);
  EXPECT_EQ(0x2A, v.padIdLow);
  EXPECT_EQ(R"([{"charge":"192","joined":"0","keyid":"A  ","padid":"298","rev":"0.0","serialnum":"0a1b2c"}])",
            jsonText(QELReceiverRFGen3::voteToJson(v)));
}

TEST(Gen3Votes, PadIdChargeKeyTextAndSerialDecoding) {
  // The first case gives 0x0F * 256 + 0xFF = 4095 from byte 5 = 0x3F, as only the low nibble
  // counts towards the pad. In the UTF-8 case each of the two invalid bytes becomes its own
  // replacement character, EF BF BD.
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, unsigned char>> bytes;
    const char* padid;
    const char* charge;
    std::string keyid;
    const char* serial;
  } cases[] = {
      {"largest pad id; bits 5 and 4 change nothing", {{5, 0x3F}, {6, 0xFF}, {11, 'B'}}, "4095", "0", "B", "000000"},
      {"charge 64", {{5, 0x40}, {6, 7}, {11, 'C'}, {12, 'D'}, {13, 'E'}}, "7", "64", "CDE", "000000"},
      {"charge 128, pad id 0", {{5, 0x80}, {11, '1'}, {12, '2'}, {13, '3'}}, "0", "128", "123", "000000"},
      {"byte 12 zero ends the key text", {{6, 1}, {11, 'A'}, {13, 'Z'}}, "1", "0", "A", "000000"},
      {"byte 11 zero: an empty key text", {{6, 1}, {12, 'Q'}}, "1", "0", "", "000000"},
      {"key bytes that are not UTF-8 stay out of the frame", {{6, 3}, {11, 'A'}, {12, 0xC8}, {13, 0xFF}}, "3", "0",
       "A\xEF\xBF\xBD\xEF\xBF\xBD", "000000"},
      {"serial bytes below 0x10 get a leading zero", {{2, 0x01}, {3, 0xF0}, {4, 0x0F}, {6, 2}, {11, 'A'}}, "2", "0",
       "A", "01f00f"},
  };
  for (const Case& c : cases) {
    const Json::Value padData = QELReceiverRFGen3::voteToJson(QELReceiverRFGen3::DeserializeVote(report(0x80, c.bytes)));
    // These two stop the test before padData[0] is used on something that is not a one-element
    // array.
    ASSERT_TRUE(padData.isArray()) << c.name;
    ASSERT_EQ(1u, padData.size()) << c.name;
    const Json::Value& v = padData[0];
    EXPECT_EQ(c.padid, v["padid"].asString()) << c.name;
    EXPECT_EQ(c.charge, v["charge"].asString()) << c.name;
    EXPECT_EQ(c.keyid, v["keyid"].asString()) << c.name;
    EXPECT_EQ(c.serial, v["serialnum"].asString()) << c.name;
    EXPECT_EQ("0.0", v["rev"].asString()) << c.name;
    EXPECT_EQ("0", v["joined"].asString()) << c.name;
  }
}

TEST(Gen3Votes, MakeVoteJsonWritesEveryValueAsText) {
  // An empty pad id yields a null value instead of an array with a vote.
  EXPECT_TRUE(QELReceiverRFGen3::makeVoteJson("", "A", 0, 0, 0, 0, 0, 0, 0).isNull());
  // The length 3 keeps the zero byte inside the string, and the key text ends there as "X". The
  // serial arguments 1, 2, 3 are written last one first, as "030201".
  EXPECT_EQ(R"([{"charge":"64","joined":"1","keyid":"X","padid":"12","rev":"2.15","serialnum":"030201"}])",
            jsonText(QELReceiverRFGen3::makeVoteJson("12", std::string("X\0Y", 3), 64, 2, 15, 1, 1, 2, 3)));
}

TEST(Gen3Replies, EveryFieldOfTheConfiguration) {
  std::vector<std::pair<size_t, unsigned char>> bytes = {{1, 0x11}};
  // Byte i holds 3 * i, so each expected value names the byte it was read from: 6 is byte 2 and 39
  // is byte 13.
  for (size_t i = 2; i <= 13; ++i) bytes.emplace_back(i, static_cast<unsigned char>(i * 3));
  // From byte 14 on, each byte holds two channels, high nibble first. 0xA5 gives 0xA0 = 160 (not
  // shifted down to 10) and 5; byte 22 supplies the last pair, indexes 16 and 17.
  bytes.emplace_back(14, 0xA5);
  bytes.emplace_back(22, 0x0F);
  const BaseConfiguration c = QELReceiverRFGen3::DeserializeConfig(report(0x90, bytes));
  EXPECT_EQ(6, c.FirmwareMinor);
  EXPECT_EQ(9, c.FirmwareMajor);
  EXPECT_EQ(12, c.ChannelNumberBaseID);
  EXPECT_EQ(15, c.NumKeypadsBeingPolledLSB);
  EXPECT_EQ(18, c.NumKeypadsBeingPolledMSB);
  EXPECT_EQ(21, c.BaseStationPowerLevel);
  EXPECT_EQ(24, c.BaseStationType);
  EXPECT_EQ(27, c.NumClickersInRosterLSB);
  EXPECT_EQ(30, c.NumClickersInRosterMSB);
  EXPECT_EQ(33, c.Byte12FailureCodes);
  EXPECT_EQ(36, c.StatusCode);
  EXPECT_EQ(39, c.StatusData);
  EXPECT_EQ(160, c.RFActivityChannel[0]) << "the high nibble left in place";
  EXPECT_EQ(5, c.RFActivityChannel[1]);
  EXPECT_EQ(0, c.RFActivityChannel[16]);
  EXPECT_EQ(15, c.RFActivityChannel[17]);
}

TEST(Gen3Replies, TheSettingsText) {
  // The fields not set below are expected as 0 in the text, so a new configuration must start out
  // zeroed.
  BaseConfiguration c;
  c.BaseStationType = 2;
  c.ChannelNumberBaseID = 41;
  c.FirmwareMajor = 3;
  c.FirmwareMinor = 12;
  c.RFActivityChannel[0] = 160;
  c.RFActivityChannel[17] = 7;
  std::string expected =
      "{\"receiver settings\":{\"BaseStationType\":2, \"ChannelNumberBaseID\":41, \"BaseStationPowerLevel\":0, "
      "\"FirmwareMajor\":3, \"FirmwareMinor\":12, \"NumKeypadsBeingPolledLSB\":0, \"NumKeypadsBeingPolledMSB\":0, "
      "\"NumClickersInRosterLSB\":0, \"NumClickersInRosterMSB\":0, \"StatusCode\":0, \"StatusData\":0, "
      "\"Byte12FailureCodes\":0, \"RFActivityChannel1\":160";
  // Names count from 1 while the array counts from 0: index 0 is written as RFActivityChannel1 and
  // index 17 as RFActivityChannel18.
  for (int ch = 2; ch <= 17; ++ch) expected += ", \"RFActivityChannel" + std::to_string(ch) + "\":0";
  expected += ", \"RFActivityChannel18\":7}}";
  const std::string text = QELReceiverRFGen3::settingsToJsonText(c);
  EXPECT_EQ(expected, text);
  EXPECT_EQ("\"RFActivityChannel18\":7}}", text.substr(text.size() - 25)) << "no separator before the braces";
  Json::Value parsed;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << errors;
  // 12 single settings and 18 channels; a name written twice would collapse into one member and
  // lower the count.
  EXPECT_EQ(30u, parsed["receiver settings"].size());
}

}  // namespace
