// TLS 1.3's key schedule without pre-shared keys: the handshake secret from
// the key exchange, the master secret after it, the traffic secrets from
// the transcript, Finished keys and the key update step.
#pragma once

#include <string_view>

#include "tls13/bytes.h"
#include "tls13/crypto.h"

namespace orlinq::tls13 {

class KeySchedule {
 public:
  explicit KeySchedule(HashAlg h) : h_(h) {}
  HashAlg hash() const { return h_; }

  // From the (EC)DHE shared secret; sets the client and server handshake
  // traffic secrets from the hash of ClientHello..ServerHello.
  void handshake(ByteView sharedSecret, ByteView transcriptHash);
  // Sets the application traffic secrets from the hash through the
  // server's Finished.
  void application(ByteView transcriptHash);

  const Secret& clientSecret() const { return client_; }
  const Secret& serverSecret() const { return server_; }

  // HMAC of the transcript hash under the Finished key of `baseSecret`.
  Secret finished(const Secret& baseSecret, ByteView transcriptHash) const;
  // Moves a direction's traffic secret to its next generation (KeyUpdate).
  void updateClient() { client_ = next(client_); }
  void updateServer() { server_ = next(server_); }

 private:
  Secret next(const Secret& trafficSecret) const;
  Secret derive(const Secret& secret, std::string_view label, ByteView transcriptHash) const;

  HashAlg h_;
  Secret handshakeSecret_;
  Secret client_, server_;
};

}  // namespace orlinq::tls13
