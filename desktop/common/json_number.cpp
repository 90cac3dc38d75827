// Numbers as JSON text by the ECMAScript Number-to-String rule.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/json.h"

namespace orlinq::json {

void writeNumber(std::string& out, double v) {
  // JSON has no text for NaN or the infinities; like JSON.stringify, write
  // null. The generic reader never produces them.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Both zeros are written "0".
  if (v == 0) {
    out += '0';
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }

  // The shortest digits that read back to v, in scientific form:
  // "d[.ddd]e[+-]xx". From them: s = the significant digits (k of them) and
  // n, the position of the decimal point relative to the first digit, so
  // that v = 0.s * 10^n.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;

  if (k <= n && n <= 21) {
    // An integer: the digits, then n - k zeros.
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // A fraction at least 1: the point inside the digits.
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // A fraction below 1 down to 1e-6: "0." and -n zeros before the digits.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form: "d[.ddd]e+x" or "d[.ddd]e-x".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
}

}  // namespace orlinq::json
