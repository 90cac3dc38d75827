// Whole numbers from JSON number text, decided on the text itself so that no
// rounding through a double turns 65535.0000000000001 into 65535.
#pragma once

#include <cstdint>
#include <string_view>

namespace orlinq::proxy {

// True when `raw` (valid JSON number syntax) is a whole number from 0 to
// `max`, in any notation ("1000", "1e3", "1000.0", "-0"); the value in `out`.
bool parseWhole(std::string_view raw, uint64_t max, uint64_t& out);

}  // namespace orlinq::proxy
