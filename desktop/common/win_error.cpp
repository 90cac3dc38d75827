#include "common/win_error.h"

namespace orlinq {

std::string winErrorText(MessageTable& table, uint32_t code) {
  std::optional<std::string> text = table.lookup(code, kLangEnglishUS);
  if (!text) text = table.lookup(code, 0);
  if (!text) return "winapi error #" + std::to_string(code);
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return *text;
}

}  // namespace orlinq
