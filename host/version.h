#pragma once

#include <json/value.h>

#include <string>

// "QELExtension-WIN-" and the executable's file version as %d.%d.%d.%04d.
bool getVersionString(std::string* out);
Json::Value handleVersionMessage();
// The same reply, kept once built: the one a version request sends.
const Json::Value& versionReply();
