#include "proxy/stream/windows/chain_check.h"

#include <memory>
#include <vector>

#include "common/windows/win_error.h"
#include "tls13/alert.h"

namespace orlinq::proxy {
namespace {

using tls13::Alert;
using tls13::tlsError;

struct CertFree { void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); } };
struct StoreClose { void operator()(void* s) const { CertCloseStore(s, 0); } };
struct ChainFree { void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); } };

std::vector<unsigned char> der(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, which wininet.h defines.
constexpr DWORD kIgnoreName = 0x00001000;

Status refused(Alert alert, const std::string& why) { return tlsError(alert, "certificate refused: " + why); }

}  // namespace

Status systemChainCheck(HCERTCHAINENGINE engine, const tls13::CertificateChain& chain) {
  if (chain.empty()) return tlsError(Alert::DecodeError, "no certificate");
  const std::vector<unsigned char> leafDer = der(chain[0].get());
  std::unique_ptr<const CERT_CONTEXT, CertFree> leaf(
      CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(), DWORD(leafDer.size())));
  if (!leaf) return refused(Alert::BadCertificate, "the system cannot read it");
  // The server's other certificates, as candidates for the chain.
  std::unique_ptr<void, StoreClose> sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return tlsError(Alert::InternalError, "certificate check could not start");
  for (size_t i = 1; i < chain.size(); ++i) {
    const std::vector<unsigned char> d = der(chain[i].get());
    (void)CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, d.data(), DWORD(d.size()),
                                           CERT_STORE_ADD_ALWAYS, nullptr);
  }

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(engine, leaf.get(), nullptr, sent.get(), &para, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                               nullptr, &built))
    return tlsError(Alert::InternalError, "certificate check: " + lastWinError().text());
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> owned(built);

  // The chain's own status first (Wine's SSL policy, for one, accepts a
  // chain that ends before any root), then the policy.
  const DWORD trust = built->TrustStatus.dwErrorStatus;
  if (trust & CERT_TRUST_IS_EXPLICIT_DISTRUST) return refused(Alert::BadCertificate, "the system distrusts it");
  if (trust & CERT_TRUST_IS_REVOKED) return refused(Alert::BadCertificate, "certificate revoked");
  if (trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
    return refused(Alert::BadCertificate, "certificate signature failure");
  if (trust & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC))
    return refused(Alert::UnknownCa, "not issued by a root the system trusts");
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) return refused(Alert::CertificateExpired, "certificate has expired");
  if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    return refused(Alert::UnsupportedCertificate, "not for server authentication");

  // The SSL policy without its name check: the name is checked with the
  // leaf (tls13::checkLeaf), the same way on every system.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreName;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
    return tlsError(Alert::InternalError, "certificate check: " + lastWinError().text());
  switch (static_cast<HRESULT>(status.dwError)) {
    case S_OK:
      return {};
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
      return refused(Alert::UnknownCa, "not issued by a root the system trusts");
    case CERT_E_EXPIRED:
      return refused(Alert::CertificateExpired, "certificate has expired");
    case TRUST_E_EXPLICIT_DISTRUST:
      return refused(Alert::BadCertificate, "the system distrusts it");
    case CERT_E_WRONG_USAGE:
      return refused(Alert::UnsupportedCertificate, "not for server authentication");
    default:
      return refused(Alert::BadCertificate, winError(status.dwError).text());
  }
}

}  // namespace orlinq::proxy
