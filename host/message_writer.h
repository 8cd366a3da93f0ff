// Frames to the browser: a 4-byte little-endian length, then the JSON text.
// Every frame is built whole and written alone, under the writer lock.
#pragma once

#include "platform/std_streams.h"

#include <json/value.h>

#include <string>

// General form: {"callback": callback, key: value} with the final line feed,
// the bare value when callback is empty, or with useMessageField
// {"callback": callback, key: value["message"]}. 1 when written, 0 otherwise.
int sendMessageToExtension(std::string key, std::string callback, bool useMessageField,
                           const Json::Value& value);

// Answer-sheet form: {"callback": callback, "results": results} without the
// final line feed; nothing when results is empty. 1 when written, 0 otherwise.
int sendMessageToExtension(std::string callback, Json::Value results);

// Test seam: route frames to the given stream as if it were standard output
// (kInvalidStream: back to the not-set-up state).
void setFrameOutputForTesting(platform::StreamHandle stream);
