// The outbound JSON text: no whitespace, object members in ascending byte
// order of their keys, UTF-8 copied unchanged, one final line feed.
#pragma once

#include <json/value.h>

#include <string>

std::string jsonFastText(const Json::Value& value);
