// A far stream under TLS whose records a flow may bypass (Vision's direct
// copy): after the switch, bytes go to and come from the socket as they
// are, without a record around them. Used on the loop's thread only.
#pragma once

namespace orlinq::proxy {

class RecordBypass {
 public:
  virtual ~RecordBypass() = default;
  // From now on write() sends the bytes raw on the socket. Records already
  // queued (and alerts) go first, in order.
  virtual void sendRaw() = 0;
  // From now on readSome() gives the socket's bytes raw. Call it only once
  // readSome() has handed out all the plaintext decrypted so far: once the
  // bypass has been asked for, the stream decrypts a record only when the
  // previous one's plaintext is all taken and gives no more than one
  // record's plaintext a read, so bytes received after the last decrypted
  // record are the first raw ones.
  virtual void receiveRaw() = 0;
};

}  // namespace orlinq::proxy
