#pragma once

#include <json/value.h>

#include <string>

// "QELExtension-WIN-" and the executable's file version as %d.%d.%d.%04d.
bool getVersionString(std::string* out);
Json::Value handleVersionMessage();
