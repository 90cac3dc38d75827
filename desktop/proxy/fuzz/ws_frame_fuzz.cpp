// The WebSocket frame reader and the upgrade answer's reader on any bytes:
// no crash, and the frames read the same whether the bytes come at once or
// in two pieces split anywhere.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxy/stream/ws_frame.h"

namespace {

struct Collect : orlinq::proxy::WsFrameReader::Sink {
  std::vector<uint8_t> out;
  void onData(std::span<const uint8_t> p) override { out.insert(out.end(), p.begin(), p.end()); }
  void onPing(std::span<const uint8_t> p) override {
    out.push_back('P');
    out.insert(out.end(), p.begin(), p.end());
  }
  void onClose(uint16_t code) override { out.insert(out.end(), {'C', uint8_t(code >> 8), uint8_t(code)}); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);

  Collect whole, parts;
  orlinq::proxy::WsFrameReader a, b;
  bool okWhole = static_cast<bool>(a.feed(in, whole));
  bool okParts = static_cast<bool>(b.feed(in.first(cut), parts));
  if (okParts) okParts = static_cast<bool>(b.feed(in.subspan(cut), parts));
  if (okWhole != okParts) std::abort();
  if (okWhole && whole.out != parts.out) std::abort();

  orlinq::proxy::WsUpgradeReader upgrade("dGhlIHNhbXBsZSBub25jZQ==");
  auto r = upgrade.feed(in.first(cut));
  if (r && !*r) (void)upgrade.feed(in.subspan(cut));
  return 0;
}
