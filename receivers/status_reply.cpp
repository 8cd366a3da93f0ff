/*
 * Packs a status and a message into one JSON object.
 */
#include "receivers/status_reply.h"

Json::Value buildStatusJSONVal(std::string status, std::string message) {
  Json::Value reply(Json::objectValue);
  reply["status"] = std::move(status);
  reply["message"] = std::move(message);
  return reply;
}
