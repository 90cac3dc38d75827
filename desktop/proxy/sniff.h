// Reads the name a new connection is for from its first bytes: the Host of
// an HTTP request, the server name of a TLS ClientHello. The name is for routing decisions and the log; the
// connection keeps its destination address.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

}  // namespace orlinq::proxy
