// The Vision side of the REALITY test server: a client it has
// authenticated is served by a VisionServerSession instead of being relayed
// to a VLESS backend. Its plaintext goes out through libssl until the
// session switches a direction to raw; the server's socket is read one
// record at a time, so after the client's "direct" block the next bytes on
// it are raw. TCP and UDP targets are reached from where the server runs.
#pragma once

#include <functional>
#include <string>

#include "proxy/plan.h"
#include "tls13/tests/test_server.h"

namespace orlinq::proxy::testing {

// Serves the connection on `fd` (its TLS handshake done in `tls`) until
// both ends are finished. `log` gets a line for each switch to raw and for
// each failure. `keyUpdateOnClientRaw`: once the client's bytes come raw,
// while ours still go in records, send a KeyUpdate asking for the
// client's (which the client must not answer into the raw stream).
void serveVision(int fd, tls13::testing::Server& tls, const UserId& id,
                 const std::function<void(const std::string&)>& log, bool keyUpdateOnClientRaw = false);

}  // namespace orlinq::proxy::testing
