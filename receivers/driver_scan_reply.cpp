/*
 * Nests a receiver id and a kind as two separate entries of one array, inside the message object
 * of a reply whose status is "found".
 */
#include "receivers/driver_scan_reply.h"

Json::Value buildFoundScanReply(const std::string& receiver, const std::string& kind) {
  Json::Value id(Json::objectValue);
  id["receiver"] = receiver;
  Json::Value type(Json::objectValue);
  type["type"] = kind;
  Json::Value receivers(Json::arrayValue);
  receivers.append(id);
  receivers.append(type);
  Json::Value message(Json::objectValue);
  message["receivers"] = receivers;
  Json::Value reply(Json::objectValue);
  reply["status"] = "found";
  reply["message"] = message;
  return reply;
}
