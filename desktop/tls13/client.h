// A strict TLS 1.3 client without I/O. The caller feeds the bytes it
// receives, sends what takeOutput() gives, writes application data and reads
// what arrives. Only TLS 1.3 is spoken; any fault ends the connection with
// the fitting alert (queued for sending) and an error "tls: ...".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tls13/alert.h"
#include "tls13/bytes.h"
#include "tls13/certificate.h"
#include "tls13/client_hello.h"
#include "tls13/crypto.h"
#include "tls13/key_schedule.h"
#include "tls13/record.h"

namespace orlinq::tls13 {

struct ClientOptions {
  std::string serverName;  // sent as SNI unless empty
  std::vector<std::string> alpn{"h2", "http/1.1"};
  Fingerprint fingerprint = Fingerprint::Chrome;
  CertificateCheck checkCertificate;  // required
  // Accepts an Ed25519 CertificateVerify although the hello does not offer
  // Ed25519 (servers that sign with an Ed25519 key regardless).
  bool acceptEd25519 = false;
  // Called with the encoded first ClientHello and its X25519 share before it
  // is sent; may rewrite the legacy session ID in place (only those bytes).
  std::function<Status(Bytes& hello, const KeyShare& x25519)> sealSessionId;
  // Records sent under one traffic key, the KeyUpdate that replaces it
  // included (at least 2). AES-GCM allows about 2^24.5 full records per key
  // (RFC 8446, 5.5); 2^23 keeps well inside that for every suite.
  uint64_t recordsPerKey = uint64_t(1) << 23;
};

class Client {
 public:
  // Builds the ClientHello and queues it for sending.
  static Result<std::unique_ptr<Client>> start(ClientOptions options);

  // Takes received bytes; every whole record in them is processed.
  Status feed(ByteView bytes);
  // Processes one whole record (header included) that the caller holds,
  // decrypting it in place, as feed() would: application data comes back
  // as the part of `record` it lies in (not kept for takeApplicationData),
  // other records give nothing. Only for a caller that feeds nothing else
  // at the same time.
  Result<std::span<uint8_t>> openRecord(std::span<uint8_t> record);
  // The bytes to send to the server (records, alerts).
  Bytes takeOutput() { return std::exchange(out_, {}); }
  // All output taken so far has reached the wire. Until then, further
  // KeyUpdate requests are answered by the one answer already on its way
  // (a server that stops reading cannot make us queue one per request).
  void outputSent() { keyUpdateUnsent_ = false; }
  // Application data received so far.
  Bytes takeApplicationData() { return std::exchange(appIn_, {}); }
  // Encrypts application data for sending; only once connected.
  Status write(ByteView data);
  // Queues close_notify; nothing can be written after it.
  Status close();

  bool connected() const { return state_ == State::Connected; }
  bool peerClosed() const { return peerClosed_; }
  const std::string& alpn() const { return alpn_; }
  uint16_t cipherSuite() const { return suite_; }
  uint16_t group() const { return group_; }
  bool helloRetried() const { return retried_; }
  // The alert this client sent when it failed, if any.
  std::optional<Alert> alertSent() const { return alertSent_; }
  // The leaf certificate the server presented (after the handshake).
  X509* peerCertificate() const { return chain_.empty() ? nullptr : chain_[0].get(); }
  // The record layer, for flows that take over the raw records.
  RecordLayer& records() { return records_; }
  // The first ClientHello as sent (handshake message), until the handshake
  // is done.
  const Bytes& firstHello() const { return firstHello_; }

 private:
  enum class State {
    WaitServerHello, WaitEncryptedExtensions, WaitCertificate, WaitCertificateVerify,
    WaitFinished, Connected, Failed, Closed
  };

  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  Status begin();
  Status fail(const Error& e);
  // Checks a record and handles all but application data, which the
  // caller takes once this succeeds.
  Status onRecord(ContentType type, ByteView payload);
  Status onHandshakeMessage(uint8_t type, ByteView body, ByteView whole);
  Status onServerHello(ByteView body, ByteView whole);
  Status onHelloRetry(uint16_t suite, ByteView extensions, ByteView whole);
  Status onEncryptedExtensions(ByteView body);
  Status onCertificateRequest(ByteView body);
  Status onCertificate(ByteView body);
  Status onCertificateVerify(ByteView body);
  Status onFinished(ByteView body);
  Status onKeyUpdate(ByteView body);
  Status onNewSessionTicket(ByteView body);
  Status sendHandshake(ByteView message);
  // Sends a KeyUpdate (not asking for the server's) and moves to the next
  // write key.
  Status updateWriteKey();
  Status sendChangeCipherSpec();
  void addTranscript(ByteView message);
  void dropHandshakeState();

  ClientOptions options_;
  HelloShape shape_;
  State state_ = State::WaitServerHello;
  RecordLayer records_;
  Bytes out_, appIn_;
  Bytes handshakeIn_;  // a handshake message being put together, from handshakeAt_
  size_t handshakeAt_ = 0;
  std::vector<KeyShare> shares_;
  Bytes firstHello_;
  std::vector<Bytes> pendingTranscript_;  // until the suite fixes the hash
  std::optional<Transcript> transcript_;
  std::optional<KeySchedule> keys_;
  HashAlg hash_ = HashAlg::Sha256;
  AeadAlg aead_ = AeadAlg::Aes128Gcm;
  uint16_t suite_ = 0, group_ = 0;
  bool retried_ = false, ccsSent_ = false, peerClosed_ = false;
  bool certificateRequested_ = false;
  // Records a server may repeat at no cost to itself, each handled at some
  // cost to us. TLS 1.3 allows one change_cipher_spec (middlebox
  // compatibility); rustls drops two, then fails. BoringSSL fails past 32
  // empty records in a row and past 32 KeyUpdates without application data
  // between them.
  static constexpr int kMaxChangeCipherSpecs = 2;
  static constexpr int kMaxEmptyRecordsInRow = 32;
  static constexpr int kMaxKeyUpdatesInRow = 32;
  int changeCipherSpecs_ = 0;
  int emptyRecordsInRow_ = 0;
  int keyUpdatesInRow_ = 0;  // with no application data between them
  bool keyUpdateUnsent_ = false;
  Bytes certificateRequestContext_;
  CertificateChain chain_;
  std::string alpn_;
  std::optional<Error> failure_;
  std::optional<Alert> alertSent_;
};

}  // namespace orlinq::tls13
