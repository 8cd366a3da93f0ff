#pragma once

#include <json/value.h>

#include <string>

// Makes the top-level window whose title carries "-[guid]" the topmost one.
Json::Value makeWindowTopMost(std::string guid);
