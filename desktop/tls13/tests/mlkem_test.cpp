// The hybrid key share X25519MLKEM768 against an independent ML-KEM-768
// (@noble/post-quantum on Node.js): encapsulations made there open here, and
// the reverse; keys from one seed agree; malformed server shares are refused.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "tls13/alert.h"
#include "tls13/crypto.h"
#include "tls13/tests/command_lines.h"
#include "testutil/hex.h"

namespace orlinq::tls13 {
namespace {

using testutil::fromHex;

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// The lines the Node.js script prints for `args`.
std::vector<std::string> noble(const std::string& args) {
  // MLKEM_VECTORS has to be a string literal, since it is joined to its neighbours at compile
  // time.
  return testing::commandLines("node " MLKEM_VECTORS " " + args);
}

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Imports raw key bytes into an ML-KEM-768 key; param names the form they take, such as a seed.
// The const_cast is there because OSSL_PARAM has only a non-const pointer. Any failing step gives
// a null key, so callers must check before use.
PkeyPtr mlKemFrom(const char* param, ByteView bytes) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(param, const_cast<uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ML-KEM-768", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return PkeyPtr(raw);
}

TEST(HybridShare, OpensWhatAnIndependentMlKemEncapsulated) {
  for (int i = 0; i < 3; ++i) {
    auto client = KeyShare::generate(group::kX25519MLKEM768);
    ASSERT_TRUE(client.ok()) << client.error().text();
    const Bytes& pub = client->publicKey();
    ASSERT_EQ(pub.size(), kMlKem768EncapsulationKeySize + kX25519KeySize);
    // Only the leading 1184 bytes of the client's share are the ML-KEM key; the last 32 are
    // X25519. The script answers with two lines: the ciphertext, then the shared secret.
    auto got = noble("encap " + hex(ByteView(pub).first(kMlKem768EncapsulationKeySize)));
    ASSERT_EQ(got.size(), 2u);

    // The server's share: the ciphertext, then its X25519 key.
    auto server = KeyShare::generate(group::kX25519);
    ASSERT_TRUE(server.ok());
    Bytes share = fromHex(got[0]);
    ASSERT_EQ(share.size(), kMlKem768CiphertextSize);
    // The order matters to derive: 1088 bytes of ciphertext plus 32 of X25519 make a 1120-byte
    // share.
    share.insert(share.end(), server->publicKey().begin(), server->publicKey().end());
    auto secret = client->derive(share);
    ASSERT_TRUE(secret.ok()) << secret.error().text();

    // The ML-KEM secret first, then the X25519 one.
    auto classical = server->derive(ByteView(pub).subspan(kMlKem768EncapsulationKeySize));
    ASSERT_TRUE(classical.ok());
    // Each half is compared with a value the client did not compute: the first 32 bytes with the
    // script's secret, the rest with the X25519 result from the server's side.
    EXPECT_EQ(hex(secret->view().first(32)), got[1]);
    EXPECT_EQ(hex(secret->view().subspan(32)), hex(*classical));
  }
}

TEST(HybridShare, KeysFromOneSeedAgreeAndItsEncapsulationsOpenThere) {
  // 128 hex digits make 64 bytes: 32 of 0x33, then 32 of 0xcc. A fixed seed lets both sides expand
  // the same key.
  const Bytes seed = fromHex(std::string(64, '3') + std::string(64, 'c'));  // d, then z
  auto want = noble("keygen " + hex(seed));
  ASSERT_EQ(want.size(), 2u);
  PkeyPtr key = mlKemFrom(OSSL_PKEY_PARAM_ML_KEM_SEED, seed);
  ASSERT_TRUE(key);
  Bytes ek(kMlKem768EncapsulationKeySize);
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            ek.data(), ek.size(), &n), 1);
  EXPECT_EQ(hex(ek), want[0]);

  // OpenSSL encapsulates to the key; the other side opens it.
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  Bytes ct(kMlKem768CiphertextSize), ss(kMlKemSharedSecretSize);
  // Both lengths go in as buffer capacity and come back as the bytes written.
  size_t ctLen = ct.size(), ssLen = ss.size();
  ASSERT_EQ(EVP_PKEY_encapsulate_init(ctx.get(), nullptr), 1);
  ASSERT_EQ(EVP_PKEY_encapsulate(ctx.get(), ct.data(), &ctLen, ss.data(), &ssLen), 1);
  // want[1] is the script's own decapsulation key, so this opens only if both sides derived
  // matching keys from the seed.
  auto opened = noble("decap " + want[1] + " " + hex(ct));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], hex(ss));
}

TEST(HybridShare, RefusesAServerShareOfTheWrongSize) {
  auto client = KeyShare::generate(group::kX25519MLKEM768);
  ASSERT_TRUE(client.ok());
  // The right size is 1088 + 32 = 1120. These are an empty share, a lone X25519 key, a ciphertext
  // without its X25519 key, one byte short, one byte over, and the client's own share size, 1184 +
  // 32 = 1216.
  for (size_t size : {size_t{0}, size_t{32}, kMlKem768CiphertextSize, size_t{1119}, size_t{1121},
                      kMlKem768EncapsulationKeySize + kX25519KeySize}) {
    SCOPED_TRACE(size);
    auto secret = client->derive(Bytes(size, 7));
    ASSERT_FALSE(secret.ok());
    // A bad length must come back as an error carrying the illegal_parameter alert code, not just
    // any failure.
    EXPECT_EQ(secret.error().code(), static_cast<int>(Alert::IllegalParameter));
  }
}

}  // namespace
}  // namespace orlinq::tls13
