// The RF Gen3 receiver's decoding of its input reports and its settings
// text; nothing here touches the device.
#include "receivers/drivers/receiver_gen3.h"

#include "receivers/protocol/byte_text.h"

#include <string>

Gen3Vote QELReceiverRFGen3::DeserializeVote(std::vector<unsigned char> report) {
  Gen3Vote vote;
  // A short report returns the default-constructed vote, so the fixed indexes below, up to 13, are
  // read after the length check.
  if (report.size() < gen3::kPacketSize) return vote;
  // Byte 5 is shared: its top two bits stay in place as the charge (0, 64, 128 or 192) and its low
  // nibble is the high part of the pad id. A byte of 0x83 gives charge 128 and padIdHigh 3.
  vote.charge = static_cast<uint8_t>(report[5] & 0xC0);
  vote.padIdHigh = static_cast<uint8_t>(report[5] & 0x0F);
  vote.padIdLow = report[6];
  vote.serialMSB = report[2];
  vote.serialMidSB = report[3];
  vote.serialLSB = report[4];
  vote.keyText[0] = static_cast<char>(report[11]);
  vote.keyText[1] = static_cast<char>(report[12]);
  vote.keyText[2] = static_cast<char>(report[13]);
  return vote;
}

Json::Value QELReceiverRFGen3::voteToJson(Gen3Vote vote) {
  // With padIdHigh 3 and padIdLow 16 the id is 3 * 256 + 16 = 784; a nibble and a byte reach 4095
  // at most.
  const unsigned padId = vote.padIdHigh * 256u + vote.padIdLow;
  // The explicit length copies the key bytes with any zeros among them; makeVoteJson does the
  // cutting. Revision and joined are passed as 0, so these votes carry "0.0" and "0".
  return makeVoteJson(std::to_string(padId), std::string(vote.keyText, sizeof vote.keyText), vote.charge, 0, 0, 0,
                      vote.serialLSB, vote.serialMidSB, vote.serialMSB);
}

Json::Value QELReceiverRFGen3::makeVoteJson(std::string padId, std::string keyId, uint8_t charge, uint8_t revMajor,
                                            uint8_t revMinor, uint8_t joined, uint8_t serialLSB, uint8_t serialMidSB,
                                            uint8_t serialMSB) {
  // No pad id gives a null JSON value, not an empty array.
  if (padId.empty()) return Json::Value();
  // The key text is a C string in the report: it ends at its first zero.
  const size_t end = keyId.find('\0');
  if (end != std::string::npos) keyId.resize(end);
  Json::Value vote(Json::objectValue);
  vote["padid"] = padId;
  vote["keyid"] = validUtf8OrReplaced(keyId);
  vote["rev"] = std::to_string(revMajor) + "." + std::to_string(revMinor);
  vote["charge"] = std::to_string(charge);
  vote["joined"] = std::to_string(joined);
  // The text runs from the most significant byte down, the reverse of the parameter order.
  vote["serialnum"] = byteToHexString(serialMSB) + byteToHexString(serialMidSB) + byteToHexString(serialLSB);
  Json::Value padData(Json::arrayValue);
  padData.append(vote);
  return padData;
}

BaseConfiguration QELReceiverRFGen3::DeserializeConfig(std::vector<unsigned char> report) {
  BaseConfiguration c;
  if (report.size() < gen3::kPacketSize) return c;
  c.FirmwareMinor = report[2];
  c.FirmwareMajor = report[3];
  c.ChannelNumberBaseID = report[4];
  c.NumKeypadsBeingPolledLSB = report[5];
  c.NumKeypadsBeingPolledMSB = report[6];
  c.BaseStationPowerLevel = report[7];
  c.BaseStationType = report[8];
  c.NumClickersInRosterLSB = report[9];
  c.NumClickersInRosterMSB = report[10];
  c.Byte12FailureCodes = report[11];
  c.StatusCode = report[12];
  c.StatusData = report[13];
  // Nine bytes fill eighteen entries, high nibble first: 0x35 in report[14] puts 48 in entry 0 and
  // 5 in entry 1, so even and odd entries are on different scales.
  for (int k = 0; k < 9; ++k) {
    // The high nibble stays where it is: 0, 16, ..., 240.
    c.RFActivityChannel[2 * k] = static_cast<uint8_t>(report[14 + k] & 0xF0);
    c.RFActivityChannel[2 * k + 1] = static_cast<uint8_t>(report[14 + k] & 0x0F);
  }
  return c;
}

std::string QELReceiverRFGen3::settingsToJsonText(const BaseConfiguration& c) {
  const std::pair<const char*, uint8_t> fields[] = {
      {"BaseStationType", c.BaseStationType},
      {"ChannelNumberBaseID", c.ChannelNumberBaseID},
      {"BaseStationPowerLevel", c.BaseStationPowerLevel},
      {"FirmwareMajor", c.FirmwareMajor},
      {"FirmwareMinor", c.FirmwareMinor},
      {"NumKeypadsBeingPolledLSB", c.NumKeypadsBeingPolledLSB},
      {"NumKeypadsBeingPolledMSB", c.NumKeypadsBeingPolledMSB},
      {"NumClickersInRosterLSB", c.NumClickersInRosterLSB},
      {"NumClickersInRosterMSB", c.NumClickersInRosterMSB},
      {"StatusCode", c.StatusCode},
      {"StatusData", c.StatusData},
      {"Byte12FailureCodes", c.Byte12FailureCodes},
  };
  std::string text = "{\"receiver settings\":{";
  // Empty for the first entry and ", " afterwards; the lambda holds it by reference, so both loops
  // continue one list.
  const char* separator = "";
  auto entry = [&](const std::string& key, uint8_t value) {
    text += separator;
    text += "\"" + key + "\":" + std::to_string(value);
    separator = ", ";
  };
  for (const auto& [key, value] : fields) entry(key, value);
  // Names count from 1 and the array from 0: RFActivityChannel1 is entry 0.
  for (int channel = 1; channel <= 18; ++channel) {
    entry("RFActivityChannel" + std::to_string(channel), c.RFActivityChannel[channel - 1]);
  }
  text += "}}";
  return text;
}
