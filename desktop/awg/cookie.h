// MAC1/MAC2 and cookie replies, the handshake's protection under load.
#pragma once

#include <cstdint>
#include <mutex>

#include "awg/crypto/primitives.h"
#include "awg/ip.h"
#include "awg/messages.h"

namespace orlinq::awg {

// Our side: checks MACs of handshake messages to us and makes cookie replies.
// Lock: mu_ guards the rotating secret; the keys are set under the device's
// configuration lock while the handshake worker is idle.
class CookieChecker {
 public:
  void setIdentity(const Key& mac1Key, const Key& cookieKey);
  // msg/len is the bare handshake message (prefix removed).
  bool checkMac1(const std::uint8_t* msg, std::size_t len) const;
  bool checkMac2(const std::uint8_t* msg, std::size_t len, const Endpoint& source);
  // A 64-byte cookie reply to msg, addressed to the message's sender index.
  void makeReply(std::uint8_t* out, std::uint32_t type, const std::uint8_t* msg, std::size_t len,
                 std::uint32_t receiverIndex, const Endpoint& source);

 private:
  Key cookieFor(const Endpoint& source);  // Locks mu_.

  Key mac1Key_, cookieKey_;
  std::mutex mu_;
  Key secret_;                   // guarded by mu_
  Clock::time_point secretTime_{};  // guarded by mu_
  bool haveSecret_ = false;      // guarded by mu_
};

// The peer's side: MACs on our handshake messages to that peer, and the cookie
// it last sent us. Lock: the owning peer's mutex.
class CookieMaker {
 public:
  void setPeer(const Key& peerPublic);
  void addMacs(std::uint8_t* msg, std::size_t len);
  // Accepts a cookie reply to our last message; false when it does not open.
  bool consumeReply(const std::uint8_t* reply);

 private:
  Key mac1Key_, cookieKey_;
  Key cookie_;
  Clock::time_point cookieTime_{};
  bool haveCookie_ = false;
  Bytes16 lastMac1_{};
  bool haveLastMac1_ = false;
};

}  // namespace orlinq::awg
