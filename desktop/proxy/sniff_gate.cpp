#include "proxy/sniff_gate.h"

#include <algorithm>
#include <string_view>

namespace orlinq::proxy {

bool SniffGate::ready(std::span<const uint8_t> all, size_t limit) {
  if (all.empty()) return false;
  if (first_) {
    first_ = false;
    return true;  // most connections are neither, and say so at once
  }
  if (all.size() >= limit) return true;
  if (all[0] == 22) {  // a TLS handshake record
    bool completed = false;
    while (recordAt_ + 5 <= all.size()) {
      if (all[recordAt_] != 22) return true;  // the parser stops there
      const size_t length = size_t(all[recordAt_ + 3]) << 8 | all[recordAt_ + 4];
      const size_t body = recordAt_ + 5;
      // The ClientHello's length, from its header at the start of the
      // first record's body.
      if (recordAt_ == 0 && length >= 4 && all.size() >= body + 4)
        helloLength_ = 4 + (size_t(all[body + 1]) << 16 | size_t(all[body + 2]) << 8 | all[body + 3]);
      if (body + length > all.size()) break;  // this record is still coming
      handshake_ += length;
      recordAt_ = body + length;
      completed = true;
    }
    // Without a length (a hello header split across records), each
    // completed record is worth a look.
    return helloLength_ ? handshake_ >= helloLength_ && completed : completed;
  }
  const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
  const size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  scanned_ = all.size();
  return text.find("\r\n\r\n", from) != std::string_view::npos;
}

}  // namespace orlinq::proxy
