// The line reader on any byte stream cut into any reads, against a plain
// splitter: the same lines, in order, until the first line too long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/line_reader.h"

namespace {

constexpr size_t kSmall = 16;
constexpr size_t kMax = 256;

// Lines of the stream as the reader must give them: ended by a line feed,
// one carriage return before it dropped, the rest at the end a last line;
// a line that does not fit with its line feed in kMax bytes ends the list.
std::vector<std::string> reference(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t len = nl == std::string_view::npos ? s.size() : nl;
    if (len + 1 > kMax) break;
    std::string_view l = s.substr(0, len);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes give the sizes of the reads, in turn.
  const uint8_t cuts[4] = {data[0], data[1], data[2], data[3]};
  std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);
  size_t at = 0, turn = 0;
  orlinq::LineBudget budget(kMax);
  orlinq::LineReader reader(
      [&](char* buf, size_t n) -> orlinq::Result<size_t> {
        size_t want = cuts[turn++ % 4] % 64 + 1;
        size_t k = std::min({n, want, stream.size() - at});
        std::copy_n(stream.data() + at, k, buf);
        at += k;
        return k;
      },
      &budget, kSmall, kMax);
  std::vector<std::string> got;
  std::string_view line;
  while (reader.next(line)) got.emplace_back(line);
  if (got != reference(stream)) __builtin_trap();
  return 0;
}
