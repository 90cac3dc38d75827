// Number text by the ECMAScript rule: shortest round-trip digits, plain
// decimal from 1e-6 up to but not including 1e21, exponent form outside.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json.h"

namespace orlinq::json {
namespace {

std::string num(double v) {
  std::string out = "x";  // appends, never replaces
  writeNumber(out, v);
  return out.substr(1);
}

TEST(WriteNumber, EcmaScriptForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {443, "443"},
      {1400, "1400"},
      {65535, "65535"},
      {1e3, "1000"},
      {443.5, "443.5"},
      {-443.5, "-443.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      // Integers up to 2^53 exactly; larger ones by their shortest digits.
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551616.0, "18446744073709552000"},
      // The plain/exponent boundaries.
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(num(c.v), c.text) << "value " << c.text;
  }
}

TEST(WriteNumber, NoTextForNonFiniteValuesButNull) {
  EXPECT_EQ(num(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(num(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(num(std::nan("")), "null");
}

TEST(WriteNumber, AppendsToWhatIsThere) {
  std::string out = "[1,";
  writeNumber(out, 2.5);
  EXPECT_EQ(out, "[1,2.5");
}

}  // namespace
}  // namespace orlinq::json
