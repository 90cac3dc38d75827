#include "tls13/certificate.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "tls13/alert.h"
#include "tls13/crypto.h"

namespace orlinq::tls13 {
namespace {

struct StoreCtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); } };

bool isIpLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string groupName(EVP_PKEY* key) {
  char name[64] = {};
  size_t n = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &n) != 1) return {};
  return name;
}

}  // namespace

Status checkLeaf(X509* leaf, const std::string& host) {
  const int named = isIpLiteral(host)
                        ? X509_check_ip_asc(leaf, host.c_str(), 0)
                        : X509_check_host(leaf, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                          nullptr);
  if (named != 1)
    return tlsError(Alert::BadCertificate, isIpLiteral(host) ? "certificate refused: IP address mismatch"
                                                             : "certificate refused: hostname mismatch");
  // A leaf whose key usage leaves out digitalSignature (keyEncipherment
  // alone) may not sign.
  if ((X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) && !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
    return tlsError(Alert::BadCertificate, "certificate refused: its key usage does not allow signing");
  return {};
}

CertificateCheck storeCheck(X509_STORE* store, std::string host) {
  return [store, host = std::move(host)](const CertificateChain& chain) -> Status {
    if (chain.empty()) return tlsError(Alert::DecodeError, "no certificate");
    std::unique_ptr<STACK_OF(X509), StackFree> rest(sk_X509_new_null());
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest.get(), chain[i].get());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, chain[0].get(), rest.get()) != 1)
      return tlsError(Alert::InternalError, "certificate check could not start");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx.get()) == 1) return checkLeaf(chain[0].get(), host);
    int err = X509_STORE_CTX_get_error(ctx.get());
    std::string why = std::string("certificate refused: ") + X509_verify_cert_error_string(err);
    switch (err) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return tlsError(Alert::CertificateExpired, why);
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return tlsError(Alert::UnknownCa, why);
      default:
        return tlsError(Alert::BadCertificate, why);
    }
  };
}

Status verifyCertificateVerify(X509* leaf, uint16_t scheme, ByteView transcriptHash,
                               ByteView signature) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key) return tlsError(Alert::BadCertificate, "certificate has no usable key");
  const EVP_MD* md = nullptr;
  bool pss = false;
  bool fits = false;
  switch (scheme) {
    case sig::kEcdsaP256Sha256:
      md = EVP_sha256();
      fits = EVP_PKEY_is_a(key, "EC") && (groupName(key) == "prime256v1" || groupName(key) == "P-256");
      break;
    case sig::kEcdsaP384Sha384:
      md = EVP_sha384();
      fits = EVP_PKEY_is_a(key, "EC") && (groupName(key) == "secp384r1" || groupName(key) == "P-384");
      break;
    case sig::kRsaPssRsaeSha256:
    case sig::kRsaPssRsaeSha384:
    case sig::kRsaPssRsaeSha512:
      md = scheme == sig::kRsaPssRsaeSha256   ? EVP_sha256()
           : scheme == sig::kRsaPssRsaeSha384 ? EVP_sha384()
                                              : EVP_sha512();
      pss = true;
      fits = EVP_PKEY_is_a(key, "RSA");
      break;
    case sig::kEd25519:
      fits = EVP_PKEY_is_a(key, "ED25519");
      break;
    // ML-DSA signs the content itself (no prehash, empty context).
    case sig::kMlDsa44:
      fits = EVP_PKEY_is_a(key, "ML-DSA-44");
      break;
    case sig::kMlDsa65:
      fits = EVP_PKEY_is_a(key, "ML-DSA-65");
      break;
    case sig::kMlDsa87:
      fits = EVP_PKEY_is_a(key, "ML-DSA-87");
      break;
    default:
      return tlsError(Alert::IllegalParameter, "signature scheme not allowed");
  }
  if (!fits) return tlsError(Alert::IllegalParameter, "signature scheme does not fit the key");

  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  Bytes content(64, 0x20);
  content.insert(content.end(), kContext, kContext + sizeof kContext);  // with the 0 byte
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());

  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1)
    return tlsError(Alert::InternalError, "signature check could not start");
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1))
    return tlsError(Alert::InternalError, "signature check could not start");
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                       content.size()) != 1)
    return tlsError(Alert::DecryptError, "bad CertificateVerify signature");
  return {};
}

}  // namespace orlinq::tls13
