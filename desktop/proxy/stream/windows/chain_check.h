// A server's certificate chain judged by Windows' own chain engine for
// server authentication: the roots the system trusts (its ROOT store,
// roots pushed by policy), the certificates it distrusts (the Disallowed
// store), usage and validity. Nothing is fetched from the network: a fetch
// made here would leave through the tunnel this check is opening, or
// outside it before the tunnel's routes are in, so a server must send its
// intermediates, as it must for every TLS client that does not fetch them.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "common/error.h"
#include "tls13/certificate.h"

namespace orlinq::proxy {

// `engine` null: the system's own; tests pass one with roots of their own.
// Errors read "tls: certificate refused: ..." and carry the alert.
Status systemChainCheck(HCERTCHAINENGINE engine, const tls13::CertificateChain& chain);

}  // namespace orlinq::proxy
