/*
 * Reads settings out of string maps and measures how far an angle is from the axes. getMapInt
 * builds on getMapString and leadingDecimal, so a present key with unreadable text gives true and
 * 0.
 */
#include "scanner/map_values.h"

#include <cmath>
#include <limits>

bool getMapString(const std::map<std::string, std::string>* map, const char* key, std::string* out) {
  if (!map || !key) return false;
  auto it = map->find(key);
  if (it == map->end()) return false;
  if (out) *out = it->second;
  return true;
}

int leadingDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  // The limit is a magnitude, one larger for negatives (2147483648). Clamping after each digit
  // keeps value far inside long long, however many digits follow.
  const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                   : std::numeric_limits<int>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;
  }
  return static_cast<int>(negative ? -value : value);
}

bool getMapInt(const std::map<std::string, std::string>* map, const char* key, int* out) {
  std::string text;
  if (!getMapString(map, key, &text)) return false;
  if (out) *out = leadingDecimal(text);
  return true;
}

float angleOffAxis(float a) {
  float best = 1.0e7f;
  for (float t : {0.0f, 90.0f, -90.0f, 180.0f}) {
    float d = t - a;
    // Differences wrap to the short way round: for a = -170, 180 - a = 350 becomes -10, so the
    // distance is 10.
    if (d > 180.0f) {
      d -= 360.0f;
    } else if (d < -180.0f) {
      d += 360.0f;
    }
    d = std::fabs(d);
    if (d < best) best = d;
  }
  return best;
}
