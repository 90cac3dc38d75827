// The journal file's reader under libFuzzer: the file is read back at start
// as hostile input. Any text ends in a list or a clean error; a list it
// accepts is written out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/journal.h"

using namespace orlinq::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = parseJournal(text);
  if (!records) return 0;
  auto again = parseJournal(journalText(records->routes, records->settings));
  if (!again || *again != *records) abort();
  return 0;
}
