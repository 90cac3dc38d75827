// Reads the name a new connection is for from its first bytes: the Host of
// an HTTP request, the server name of a TLS ClientHello, the server name of
// the ClientHello in a QUIC client's Initial packets. The name is for
// routing decisions and the log; the connection keeps its destination
// address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proxy/quic_initial.h"

namespace orlinq::proxy {

struct Sniffed {
  enum class State {
    Found,     // `name` holds the name
    NeedMore,  // a prefix of the protocol, cut before the name
    No,        // not this protocol, or no name in it
  };
  State state = State::No;
  std::string name;

  static Sniffed found(std::string n) { return {State::Found, std::move(n)}; }
  static Sniffed needMore() { return {State::NeedMore, {}}; }
  static Sniffed no() { return {}; }
};

// The Host header of an HTTP/1 request (without its port).
Sniffed sniffHttp(std::span<const uint8_t> data);
// The host_name of the server name extension of a TLS ClientHello, which
// may span several records.
Sniffed sniffTls(std::span<const uint8_t> data);

// The server name in a ClientHello handshake message (type, 3-byte length,
// body); what the TLS sniffer looks
// for inside the records.
Sniffed clientHelloServerName(std::span<const uint8_t> message);

// The server name of the ClientHello a QUIC client (version 1 or 2) sends in
// its Initial packets, fed one datagram of a UDP flow at a time. A datagram
// may hold several coalesced packets; the CRYPTO frames may come in any
// order and overlap, and a large ClientHello spans several Initial packets
// and, often, datagrams: the bytes gathered so far are kept, and NeedMore
// asks for the next datagram of the flow. Packets that do not open (not
// Initials, other versions, failed authentication) add nothing; a datagram
// that adds nothing before anything was gathered is not QUIC (No).
class QuicSniffer {
 public:
  // A ClientHello longer than this is not waited for: each flow may keep
  // twice as much while gathering.
  static constexpr size_t kMaxHello = 16 * 1024;

  Sniffed feed(std::span<const uint8_t> datagram);
  // How often Initial keys were derived (once per connection ID).
  int keysDerived() const { return keys_.derived; }

 private:
  // Takes the CRYPTO frames of one decrypted Initial payload; false when the
  // payload is malformed or holds a frame a client Initial cannot carry.
  bool takeFrames(std::span<const uint8_t> frames);
  void put(uint64_t offset, std::span<const uint8_t> data);

  std::vector<uint8_t> hello_;     // the CRYPTO stream from offset 0
  std::vector<uint8_t> received_;  // 1 where hello_'s byte arrived
  size_t contiguous_ = 0;          // bytes received from offset 0 on
  bool gathered_ = false;          // a CRYPTO frame arrived
  bool tooLong_ = false;
  QuicKeyCache keys_;
};

// The name from one datagram alone.
Sniffed sniffQuic(std::span<const uint8_t> datagram);

}  // namespace orlinq::proxy
