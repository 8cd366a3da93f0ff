// The outbound JSON text: no whitespace, object members in ascending byte
// order of their keys, UTF-8 copied unchanged, one final line feed.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

std::string jsonFastText(const Json::Value& value);

// The same text appended to out, without the final line feed.
void appendJsonText(std::string& out, const Json::Value& value);

// A string as the text quotes and escapes it, appended to out.
void appendJsonString(std::string& out, std::string_view text);
