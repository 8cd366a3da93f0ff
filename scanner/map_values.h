// Small helpers shared by the scanner's steps.
#pragma once

#include <map>
#include <string>

// False, with out unchanged, when map or key is null or key is absent.
bool getMapString(const std::map<std::string, std::string>* map, const char* key, std::string* out);

// The value's leading decimal number as "%d" reads it (blanks, a sign,
// digits; 0 when it does not begin with a number). False as getMapString.
bool getMapInt(const std::map<std::string, std::string>* map, const char* key, int* out);

// Distance in degrees from the nearest of the directions 0, 90, -90 and 180.
float angleOffAxis(float degrees);

// Leading decimal number of text as "%d" reads it; 0 when there is none, and
// saturated at the int range.
int leadingDecimal(const std::string& text);
