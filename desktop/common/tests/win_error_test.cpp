#include "common/win_error.h"

#include <map>

#include <gtest/gtest.h>

namespace orlinq {
namespace {

class FakeMessages : public MessageTable {
 public:
  std::map<std::pair<uint32_t, uint16_t>, std::string> texts;
  std::optional<std::string> lookup(uint32_t code, uint16_t langId) override {
    auto it = texts.find({code, langId});
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
};

TEST(WinErrorText, EnglishFirstThenDefaultLanguageThenNumber) {
  FakeMessages m;
  m.texts[{5, 0x0409}] = "Access is denied.\r\n";
  m.texts[{5, 0}] = "Zugriff verweigert.\r\n";
  m.texts[{1060, 0}] = "Der Dienst ist nicht vorhanden.\r\n\r\n";
  m.texts[{87, 0x0409}] = "Line one\r\nline two.\n";
  EXPECT_EQ(winErrorText(m, 5), "Access is denied.");
  EXPECT_EQ(winErrorText(m, 1060), "Der Dienst ist nicht vorhanden.");
  EXPECT_EQ(winErrorText(m, 87), "Line one\r\nline two.");
  EXPECT_EQ(winErrorText(m, 1234567), "winapi error #1234567");
}

}  // namespace
}  // namespace orlinq
