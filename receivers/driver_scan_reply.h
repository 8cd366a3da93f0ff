// The found form of a driver's scan answer:
// {"status": "found", "message": {"receivers": [{"receiver": id}, {"type": kind}]}}.
#pragma once

#include <json/value.h>

#include <string>

Json::Value buildFoundScanReply(const std::string& receiver, const std::string& kind);
