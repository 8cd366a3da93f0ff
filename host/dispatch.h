// Request dispatch: every parsed request goes to handleMessage, which reads
// the keys the request needs, calls its handler and writes the reply.
#pragma once

#include <json/value.h>
#include "host/parse_stack_allocator.h"

#include <rapidjson/document.h>

#include <string>

using Request = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, ParseStackAllocator>;

int handleMessage(const Request& document, std::string name);

// Receiver handlers: a StatusReply "0" when there is no middleware.
Json::Value handleDetectReceiversMessage();
Json::Value handleConnectMessage(std::string receiver);
Json::Value handleStartMessage(std::string callback);
Json::Value handleStartTrainingModeMessage(std::string responseCallback);
Json::Value handleStopMessage();
Json::Value handleTrainPadMessage(int padId, std::string serialNumber, std::string callback);
Json::Value handleGetSerialNumberListMessage(std::string receiver);

// The host's outlet for pad data, called on the receivers' threads.
void OnPadDataCallback(Json::Value padData);

// Number conversions of the request keys.
int padIdFromText(const std::string& text);     // "train" "padid": stream-extraction rules
int rotationFromText(const std::string& text);  // "processImage" "rotation" as a string: atoi rules
