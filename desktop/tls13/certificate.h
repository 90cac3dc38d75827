// The server's proof: its certificate chain, checked by the caller's rule
// (a trust store and the host name for ordinary servers), and the
// CertificateVerify signature made with the leaf's key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/error.h"
#include "tls13/bytes.h"

namespace orlinq::tls13 {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct X509StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The server's certificates, leaf first, as sent.
using CertificateChain = std::vector<X509Ptr>;

// Decides whether the chain proves the server; an error's code is the alert.
using CertificateCheck = std::function<Status(const CertificateChain&)>;

// The ordinary rule: the chain leads to a root in `store` and the leaf names
// `host` (a DNS name, or an IP address in text form).
CertificateCheck storeCheck(X509_STORE* store, std::string host);

// The checks of the leaf alone that go with any chain check: it names
// `host` ("f*.example.com" names no host a browser would accept), and its
// key may sign (TLS 1.3 proves the server by a signature).
Status checkLeaf(X509* leaf, const std::string& host);

namespace sig {
constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
constexpr uint16_t kEcdsaP256Sha256 = 0x0403;
constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
constexpr uint16_t kEcdsaP384Sha384 = 0x0503;
constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
constexpr uint16_t kEd25519 = 0x0807;
constexpr uint16_t kMlDsa44 = 0x0904;
constexpr uint16_t kMlDsa65 = 0x0905;
constexpr uint16_t kMlDsa87 = 0x0906;
}  // namespace sig

// Checks a CertificateVerify signature of `scheme` by the leaf's key over
// the transcript hash; a scheme TLS 1.3 forbids or one that does not fit the
// key is refused.
Status verifyCertificateVerify(X509* leaf, uint16_t scheme, ByteView transcriptHash,
                               ByteView signature);

}  // namespace orlinq::tls13
