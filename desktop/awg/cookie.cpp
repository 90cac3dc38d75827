#include "awg/cookie.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace orlinq::awg {
namespace {

constexpr std::size_t kMacSize = 16;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void CookieChecker::setIdentity(const Key& mac1Key, const Key& cookieKey) {
  mac1Key_ = mac1Key;
  cookieKey_ = cookieKey;
}

bool CookieChecker::checkMac1(const std::uint8_t* msg, std::size_t len) const {
  const std::size_t at = len - 2 * kMacSize;
  Bytes16 m = mac(mac1Key_, {msg, at});
  return sodium_memcmp(m.data(), msg + at, kMacSize) == 0;
}

Key CookieChecker::cookieFor(const Endpoint& source) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (!haveSecret_ || now - secretTime_ > kCookieSecretLifetime) {
    randomBytes(secret_.b);
    secretTime_ = now;
    haveSecret_ = true;
  }
  std::uint8_t who[18];
  const std::size_t n = source.addr.size();
  std::memcpy(who, source.addr.b.data(), n);
  who[n] = std::uint8_t(source.port >> 8);
  who[n + 1] = std::uint8_t(source.port);
  Bytes16 c = mac(secret_, {who, n + 2});
  Key k;
  std::memcpy(k.data(), c.data(), kMacSize);
  sodium_memzero(c.data(), c.size());
  return k;
}

bool CookieChecker::checkMac2(const std::uint8_t* msg, std::size_t len, const Endpoint& source) {
  Key cookie = cookieFor(source);
  const std::size_t at = len - kMacSize;
  Bytes16 m = mac({cookie.data(), kMacSize}, {msg, at});
  return sodium_memcmp(m.data(), msg + at, kMacSize) == 0;
}

void CookieChecker::makeReply(std::uint8_t* out, std::uint32_t type, const std::uint8_t* msg,
                              std::size_t len, std::uint32_t receiverIndex,
                              const Endpoint& source) {
  Key cookie = cookieFor(source);
  put32(out, type);
  put32(out + cookie_reply::receiver, receiverIndex);
  randomBytes({out + cookie_reply::nonce, 24});
  // The cookie is bound to the MAC1 of the message it answers.
  xaeadSeal(out + cookie_reply::encryptedCookie, cookieKey_, out + cookie_reply::nonce,
            {cookie.data(), kMacSize}, {msg + len - 2 * kMacSize, kMacSize});
}

void CookieMaker::setPeer(const Key& peerPublic) {
  mac1Key_ = Key(hash({bytes("mac1----"), peerPublic}));
  cookieKey_ = Key(hash({bytes("cookie--"), peerPublic}));
  cookie_.clear();
  haveCookie_ = false;
  haveLastMac1_ = false;
}

void CookieMaker::addMacs(std::uint8_t* msg, std::size_t len) {
  const std::size_t mac1At = len - 2 * kMacSize, mac2At = len - kMacSize;
  lastMac1_ = mac(mac1Key_, {msg, mac1At});
  haveLastMac1_ = true;
  std::memcpy(msg + mac1At, lastMac1_.data(), kMacSize);
  // A cookie is usable for two minutes less a margin, then we send without MAC2.
  if (haveCookie_ && Clock::now() - cookieTime_ < kCookieSecretLifetime - kRekeyTimeout) {
    Bytes16 m2 = mac({cookie_.data(), kMacSize}, {msg, mac2At});
    std::memcpy(msg + mac2At, m2.data(), kMacSize);
  } else {
    std::memset(msg + mac2At, 0, kMacSize);
  }
}

bool CookieMaker::consumeReply(const std::uint8_t* reply) {
  if (!haveLastMac1_) return false;
  Key cookie;
  if (!xaeadOpen(cookie.data(), cookieKey_, reply + cookie_reply::nonce,
                 {reply + cookie_reply::encryptedCookie, 32}, lastMac1_))
    return false;
  cookie_ = cookie;
  cookieTime_ = Clock::now();
  haveCookie_ = true;
  return true;
}

}  // namespace orlinq::awg
