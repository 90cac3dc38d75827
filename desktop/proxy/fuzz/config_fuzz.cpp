// The reader and the build together on any input: either a plan or a
// reason, never a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = orlinq::proxy::readConfig(text);
  if (!config) {
    if (config.error().text().empty()) __builtin_trap();  // every refusal has a reason
    return 0;
  }
  auto plan = orlinq::proxy::build(*config);
  if (!plan && plan.error().text().empty()) __builtin_trap();
  return 0;
}
