// The records that travel on the control socket: one JSON request per line
// in, one JSON response per line out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/big_alloc.h"
#include "common/error.h"

namespace orlinq {

// The "awg" object of an "up" request: the AmneziaWG connection settings.
struct AWGConfig {
  std::string PrivateKey;                      // "private_key"
  std::string Address;                         // "address"
  std::string DNS;                             // "dns"
  int64_t MTU = 0;                             // "mtu"
  std::string Host;                            // "host"
  int64_t Port = 0;                            // "port"
  std::string ServerKey;                       // "server_public_key"
  std::optional<std::map<std::string, std::string>> Params;  // "awg"
};

// The "local" object: address ranges whose traffic skips the tunnel.
struct LocalRanges {
  BigVector<std::string> V4;  // "v4"
  BigVector<std::string> V6;  // "v6"
};

struct Request {
  std::string Cmd;                    // "cmd"
  std::string Engine;                 // "engine"
  std::optional<AWGConfig> AWG;       // "awg"
  std::string Outbound;               // "outbound", raw JSON bytes as received
  std::optional<LocalRanges> Local;   // "local"
};

struct Response {
  bool OK = false;
  std::string Error;
  std::string Version = "2";
  bool Up = false;
  std::string Engine;
  uint64_t Rx = 0;
  uint64_t Tx = 0;
};

// Decodes one request line. Any failure is a bad request; the text of the
// error says where decoding stopped, for tests and debugging only.
Result<Request> decodeRequest(std::string_view line);

// The response as one compact JSON line, line feed included.
std::string encodeResponse(const Response& r);

// The answer to an undecodable line.
Response badRequest();

}  // namespace orlinq
