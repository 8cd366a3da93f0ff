#include "host/json_text.h"

#include <json/writer.h>

#include <algorithm>

namespace {

void appendQuoted(std::string& out, const char* begin, const char* end) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (const char* p = begin; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {  // NUL included: a raw one would end the text early
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendValue(std::string& out, const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: out += std::to_string(value.asLargestInt()); break;
    case Json::uintValue: out += std::to_string(value.asLargestUInt()); break;
    case Json::realValue: out += Json::valueToString(value.asDouble()); break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        appendQuoted(out, begin, end);
      } else {
        out += "\"\"";
      }
      break;
    }
    case Json::arrayValue: {
      out.push_back('[');
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        appendValue(out, value[i]);
      }
      out.push_back(']');
      break;
    }
    case Json::objectValue: {
      Json::Value::Members names = value.getMemberNames();
      std::sort(names.begin(), names.end());  // byte order: char_traits compares unsigned
      out.push_back('{');
      bool first = true;
      for (const std::string& name : names) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, name.data(), name.data() + name.size());
        out.push_back(':');
        appendValue(out, *value.find(name.data(), name.data() + name.size()));
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string jsonFastText(const Json::Value& value) {
  std::string out;
  appendValue(out, value);
  out.push_back('\n');
  return out;
}
