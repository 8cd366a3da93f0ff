// {"status": "1" or "0", "message": text}: the common answer of the host's
// and the receivers' operations.
#pragma once

#include <json/value.h>

#include <string>

Json::Value buildStatusJSONVal(std::string status, std::string message);
