// When the first bytes a connection has sent so far are worth parsing again
// for a name. Re-parsing everything at each segment is quadratic in what a
// host sends a few bytes at a time; the gate lets the parsers run on the
// first bytes, then only once a parse can succeed where the last could not:
// a TLS ClientHello once all records it spans are in, an HTTP request once
// its header section has ended, and at the limit of what is gathered. The
// gate itself looks at each byte a bounded number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orlinq::proxy {

class SniffGate {
 public:
  // Whether to parse `all`, the bytes gathered so far (grown since the last
  // call), with `limit` the most that will be gathered.
  bool ready(std::span<const uint8_t> all, size_t limit);

 private:
  bool first_ = true;
  // TLS: where the next record header starts, the handshake bytes of the
  // records before it, and the ClientHello's length with its header.
  size_t recordAt_ = 0;
  size_t handshake_ = 0;
  size_t helloLength_ = 0;  // 0: not known yet
  // HTTP: how far the end of the header section was looked for.
  size_t scanned_ = 0;
};

}  // namespace orlinq::proxy
