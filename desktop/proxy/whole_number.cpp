#include "proxy/whole_number.h"

#include <string>

namespace orlinq::proxy {

bool parseWhole(std::string_view raw, uint64_t max, uint64_t& out) {
  size_t i = 0;
  bool negative = i < raw.size() && raw[i] == '-';
  if (negative) ++i;
  // The significant digits, and the power of ten they are scaled by.
  std::string digits;
  int64_t scale = 0;
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) digits += raw[i];
  if (i < raw.size() && raw[i] == '.') {
    for (++i; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      digits += raw[i];
      --scale;
    }
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool expNegative = i < raw.size() && raw[i] == '-';
    if (i < raw.size() && (raw[i] == '-' || raw[i] == '+')) ++i;
    int64_t e = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      if (e < 1000000000) e = e * 10 + (raw[i] - '0');  // saturates far past any range
    }
    scale += expNegative ? -e : e;
  }
  if (i != raw.size()) return false;

  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {  // zero, whatever its sign
    out = 0;
    return true;
  }
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (negative || scale < 0) return false;  // below zero, or a fraction
  if (static_cast<int64_t>(digits.size()) + scale > 20) return false;
  digits.append(static_cast<size_t>(scale), '0');
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace orlinq::proxy
