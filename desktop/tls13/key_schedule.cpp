#include "tls13/key_schedule.h"

namespace orlinq::tls13 {

Secret KeySchedule::derive(const Secret& secret, std::string_view label, ByteView th) const {
  return hkdfExpandLabel(h_, secret, label, th, hashSize(h_));
}

void KeySchedule::handshake(ByteView shared, ByteView th) {
  const Bytes zeros(hashSize(h_), 0);
  Secret early = hkdfExtract(h_, {}, zeros);
  Secret salt = derive(early, "derived", digest(h_, {}));
  handshakeSecret_ = hkdfExtract(h_, salt, shared);
  client_ = derive(handshakeSecret_, "c hs traffic", th);
  server_ = derive(handshakeSecret_, "s hs traffic", th);
}

void KeySchedule::application(ByteView th) {
  const Bytes zeros(hashSize(h_), 0);
  Secret salt = derive(handshakeSecret_, "derived", digest(h_, {}));
  Secret master = hkdfExtract(h_, salt, zeros);
  handshakeSecret_.clear();
  client_ = derive(master, "c ap traffic", th);
  server_ = derive(master, "s ap traffic", th);
}

Secret KeySchedule::finished(const Secret& base, ByteView th) const {
  Secret key = hkdfExpandLabel(h_, base, "finished", {}, hashSize(h_));
  return hmac(h_, key, th);
}

Secret KeySchedule::next(const Secret& s) const {
  return hkdfExpandLabel(h_, s, "traffic upd", {}, hashSize(h_));
}

}  // namespace orlinq::tls13
