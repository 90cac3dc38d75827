// The handshake messages from the server, in the order TLS 1.3 allows them,
// and the client's answers.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <set>

#include "tls13/alert.h"
#include "tls13/client.h"

namespace orlinq::tls13 {
namespace {

namespace hs {
// These numbers are the first byte of a handshake message. onHandshakeMessage matches them against
// the current state, and the client's own messages are built with them.
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kCompressedCertificate = 25;
// A type for the transcript alone: onServerHello puts it in front of the hash of the first
// ClientHello when a retry restarts the transcript.
constexpr uint8_t kMessageHash = 254;
}  // namespace hs

// SHA-256 of "HelloRetryRequest": the random that marks a retry request.
constexpr std::array<uint8_t, 32> kRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The body is a view into the message being read, so an Extension may be used only while that
// message's bytes stay in place.
struct Extension {
  uint16_t type;
  ByteView body;
};

// The extensions of a block; a malformed block or a repeated type is refused.
Result<std::vector<Extension>> readExtensions(ByteView block) {
  std::vector<Extension> out;
  std::set<uint16_t> seen;
  Reader r(block);
  // Each turn takes a type and a body with a two-byte length, so an entry cut short fails in one
  // of the two reads. An empty block gives an empty list, not an error.
  while (r.left() > 0) {
    auto type = r.u16();
    auto body = r.block(2);
    if (!type || !body) return tlsError(Alert::DecodeError, "malformed extensions");
    // The second member of insert's result is false when the type is already in the set, so a
    // repeat is found even if other extensions stand between the two.
    if (!seen.insert(static_cast<uint16_t>(*type)).second)
      return tlsError(Alert::IllegalParameter, "repeated extension");
    out.push_back({static_cast<uint16_t>(*type), *body});
  }
  return out;
}

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Draws the shape, adds the real key shares, encodes the hello and writes it to out_. The public
// keys go into shape_ for the wire, while the key pairs stay in shares_ until onServerHello
// derives the shared secret from one of them.
Status Client::begin() {
  auto shape = chromeShape(options_.serverName, options_.alpn);
  if (!shape) return shape.error();
  shape_ = std::move(*shape);
  // After the GREASE share: the hybrid share, then X25519 alone.
  for (uint16_t g : {group::kX25519MLKEM768, group::kX25519}) {
    auto share = KeyShare::generate(g);
    if (!share) return share.error();
    // Both lists keep this order. shape_.keyShares becomes GREASE, hybrid, X25519, and a retry
    // relies on GREASE being first; shares_ becomes hybrid, X25519, so shares_.back() below is the
    // X25519 share.
    shape_.keyShares.push_back({g, share->publicKey()});
    shares_.push_back(std::move(*share));
  }
  Bytes hello = encodeClientHello(shape_);
  // The session ID is copied back from the encoded hello, at offset 39 (4 + 2 + 32 + 1), in case
  // the callback changed it there. onServerHello compares the server's echo with shape_.sessionId,
  // and a second hello must carry the same ID as the first.
  if (options_.sealSessionId) {
    if (auto st = options_.sealSessionId(hello, shares_.back()); !st) return st.error();
    std::copy_n(hello.begin() + kSessionIdOffset, shape_.sessionId.size(), shape_.sessionId.begin());
  }
  firstHello_ = hello;
  // The transcript hash depends on the cipher suite, which the server has yet to choose. Until
  // then the message waits in pendingTranscript_, and onServerHello feeds it to the hash.
  addTranscript(hello);
  // The first ClientHello's record says TLS 1.0, as browsers send it.
  return records_.write(ContentType::Handshake, hello, out_, 0x0301);
}

// Lets a message through only if the current state expects its type; a break from the switch ends
// in unexpected_message. The handlers move state_ forward. The place where a message joins the
// transcript differs by type, because some handlers need the hash as it was before their own
// message.
Status Client::onHandshakeMessage(uint8_t type, ByteView body, ByteView whole) {
  switch (state_) {
    case State::WaitServerHello:
      if (type != hs::kServerHello) break;
      // onServerHello adds the message itself, since the hash algorithm is known only once the
      // suite has been read and a retry must first replace the earlier transcript.
      return onServerHello(body, whole);
    case State::WaitEncryptedExtensions:
      if (type != hs::kEncryptedExtensions) break;
      addTranscript(whole);
      return onEncryptedExtensions(body);
    case State::WaitCertificate:
      // A request for a client certificate may come once, ahead of the server's Certificate. The
      // state stays the same, so a second request fails the flag test and falls through to
      // unexpected_message.
      if (type == hs::kCertificateRequest && !certificateRequested_) {
        addTranscript(whole);
        return onCertificateRequest(body);
      }
      if (type == hs::kCompressedCertificate)
        return tlsError(Alert::BadCertificate, "compressed certificates are not supported");
      if (type != hs::kCertificate) break;
      addTranscript(whole);
      return onCertificate(body);
    case State::WaitCertificateVerify:
      if (type != hs::kCertificateVerify) break;
      // The server signed the transcript up to and including its Certificate. The message is
      // therefore added only after the signature has been checked; adding it first would make
      // every valid signature fail.
      if (auto st = onCertificateVerify(body); !st) return st;
      addTranscript(whole);
      return {};
    case State::WaitFinished:
      if (type != hs::kFinished) break;
      return onFinished(body);
    // Tickets and key updates are still read in Closed, so the read key keeps step with the server
    // there; onKeyUpdate sends an answer only in Connected.
    case State::Connected:
    case State::Closed:
      if (type == hs::kNewSessionTicket) return onNewSessionTicket(body);
      if (type == hs::kKeyUpdate) return onKeyUpdate(body);
      break;
    case State::Failed:
      break;
  }
  return tlsError(Alert::UnexpectedMessage, "unexpected handshake message " + std::to_string(type));
}

// Handles both a real ServerHello and a HelloRetryRequest, which share one format and differ in
// the random. After the common checks, a retry restarts the transcript and sends a second hello
// with state_ unchanged, so the next ServerHello comes back here. A real one derives the handshake
// keys and moves on.
Status Client::onServerHello(ByteView body, ByteView whole) {
  Reader r(body);
  auto version = r.u16();
  auto random = r.bytes(32);
  auto echo = r.block(1);
  auto suite = r.u16();
  auto compression = r.u8();
  auto extBlock = r.block(2);
  // Only the last read is tested before the earlier results are used, so this needs a Reader that
  // goes on failing once a read has failed. The other parsers here follow the same pattern.
  if (!extBlock || !r.done()) return tlsError(Alert::DecodeError, "malformed ServerHello");
  auto exts = readExtensions(*extBlock);
  if (!exts) return exts.error();
  const bool retry = std::equal(random->begin(), random->end(), kRetryRandom.begin());

  // A server without TLS 1.3 answers in an older shape: say so first.
  auto versions = std::find_if(exts->begin(), exts->end(),
                               [](const Extension& e) { return e.type == ext::kSupportedVersions; });
  if (versions == exts->end() || versions->body.size() != 2 || versions->body[0] != 3 ||
      versions->body[1] != 4)
    return tlsError(Alert::ProtocolVersion, "server does not speak TLS 1.3");
  // A cookie is accepted only in a retry request. Other types, apart from supported_versions and
  // key_share, are refused in either message.
  std::optional<ByteView> keyShare, cookie;
  for (const auto& e : *exts) {
    if (e.type == ext::kSupportedVersions) continue;
    if (e.type == ext::kKeyShare) keyShare = e.body;
    else if (e.type == ext::kCookie && retry) cookie = e.body;
    else return tlsError(Alert::UnsupportedExtension, "unexpected extension in ServerHello");
  }
  if (*version != 0x0303) return tlsError(Alert::IllegalParameter, "bad ServerHello version");
  if (echo->size() != shape_.sessionId.size() ||
      !std::equal(echo->begin(), echo->end(), shape_.sessionId.begin()))
    return tlsError(Alert::IllegalParameter, "session ID not echoed");
  if (*compression != 0) return tlsError(Alert::IllegalParameter, "compression chosen");
  const auto s = static_cast<uint16_t>(*suite);
  if (s != kAes128GcmSha256 && s != kAes256GcmSha384 && s != kChaCha20Poly1305Sha256)
    return tlsError(Alert::IllegalParameter, "cipher suite not offered");
  // The retry request already fixed the suite, and with it the hash the transcript was restarted
  // with, so the ServerHello that follows may not switch.
  if (retried_ && s != suite_)
    return tlsError(Alert::IllegalParameter, "cipher suite differs from the retry request");
  suite_ = s;
  hash_ = s == kAes256GcmSha384 ? HashAlg::Sha384 : HashAlg::Sha256;
  aead_ = s == kAes128GcmSha256   ? AeadAlg::Aes128Gcm
          : s == kAes256GcmSha384 ? AeadAlg::Aes256Gcm
                                  : AeadAlg::ChaCha20Poly1305;

  if (retry) {
    // retried_ is set below on the first retry request, so a server can make the client send a
    // second hello once at most.
    if (retried_) return tlsError(Alert::UnexpectedMessage, "second HelloRetryRequest");
    Bytes newCookie;
    if (cookie) {
      Reader c(*cookie);
      auto v = c.block(2);
      if (!v || !c.done() || v->empty()) return tlsError(Alert::DecodeError, "malformed cookie");
      newCookie.assign(v->begin(), v->end());
    }
    // Zero stands for no group named. A server cannot pass it off as a group, because zero is not
    // in shape_.groups and the test below refuses it.
    uint16_t selected = 0;
    if (keyShare) {
      Reader k(*keyShare);
      auto g = k.u16();
      if (!g || !k.done()) return tlsError(Alert::DecodeError, "malformed key_share");
      selected = static_cast<uint16_t>(*g);
      // A group we already sent a share for cannot be asked for again.
      const bool shared = std::any_of(shares_.begin(), shares_.end(),
                                      [&](const KeyShare& k) { return k.group() == selected; });
      if (isGrease(selected) || !contains(shape_.groups, selected) || shared)
        return tlsError(Alert::IllegalParameter, "retry request names a bad group");
    } else if (newCookie.empty()) {
      // With neither a new group nor a cookie, the second hello would give the server nothing new
      // to work with.
      return tlsError(Alert::IllegalParameter, "retry request changes nothing");
    }
    retried_ = true;
    // The transcript restarts from the hash of the first ClientHello.
    transcript_.emplace(hash_);
    // The first hello is replaced by a made-up message: type 254, a three-byte length, then its
    // hash. With SHA-256 the header bytes are 254, 0, 0, 32. The retry request follows it, and the
    // second hello comes after both.
    Bytes first = digest(hash_, pendingTranscript_.at(0));
    const uint8_t head[4] = {hs::kMessageHash, 0, 0, static_cast<uint8_t>(first.size())};
    transcript_->add(head);
    transcript_->add(first);
    pendingTranscript_.clear();
    transcript_->add(whole);
    shape_.cookie = std::move(newCookie);
    if (selected) {
      auto share = KeyShare::generate(selected);
      if (!share) return tlsError(Alert::InternalError, share.error().text());
      // The new share replaces the whole list, GREASE entry included, and shares_ is emptied too,
      // so the server can now pick only the group it asked for.
      shape_.keyShares = {{selected, share->publicKey()}};
      shares_.clear();
      shares_.push_back(std::move(*share));
    } else {
      shape_.keyShares.erase(shape_.keyShares.begin());  // no GREASE share the second time
    }
    if (auto st = sendChangeCipherSpec(); !st) return st;
    return sendHandshake(encodeClientHello(shape_));
  }

  if (!keyShare) return tlsError(Alert::MissingExtension, "ServerHello without key_share");
  Reader k(*keyShare);
  auto g = k.u16();
  auto peer = k.block(2);
  if (!peer || !k.done()) return tlsError(Alert::DecodeError, "malformed key_share");
  // This points into shares_, so shares_ must stay unchanged until derive has run. The GREASE
  // entry exists only in shape_.keyShares, so a server that picks it finds no match here.
  const KeyShare* mine = nullptr;
  for (const auto& sh : shares_)
    if (sh.group() == *g) mine = &sh;
  if (!mine) return tlsError(Alert::IllegalParameter, "key share for a group not offered");
  group_ = mine->group();
  auto shared = mine->derive(*peer);
  if (!shared) return shared.error();

  // Without a retry this is the first moment the hash is known, so the waiting messages are fed in
  // now. After a retry the transcript already runs and must not be started again.
  if (!transcript_) {
    transcript_.emplace(hash_);
    for (const auto& m : pendingTranscript_) transcript_->add(m);
    pendingTranscript_.clear();
  }
  // The handshake secrets depend on the transcript through ServerHello, so the message has to be
  // added before the hash is taken.
  transcript_->add(whole);
  keys_.emplace(hash_);
  keys_->handshake(*shared, transcript_->hash());
  auto readKey = TrafficKey::derive(hash_, aead_, keys_->serverSecret());
  auto writeKey = TrafficKey::derive(hash_, aead_, keys_->clientSecret());
  if (!readKey || !writeKey) return tlsError(Alert::InternalError, "key derivation failed");
  records_.setReadKey(std::move(*readKey));
  // A change_cipher_spec record travels unencrypted in TLS 1.3, so it is sent before the write key
  // is set.
  if (auto st = sendChangeCipherSpec(); !st) return st;
  records_.setWriteKey(std::move(*writeKey));
  shares_.clear();
  state_ = State::WaitEncryptedExtensions;
  return {};
}

// Accepts only answers to what the hello offered, and remembers the chosen ALPN protocol. If the
// server sends no ALPN answer, alpn_ is left as it was.
Status Client::onEncryptedExtensions(ByteView body) {
  Reader r(body);
  auto block = r.block(2);
  if (!block || !r.done()) return tlsError(Alert::DecodeError, "malformed EncryptedExtensions");
  auto exts = readExtensions(*block);
  if (!exts) return exts.error();
  for (const auto& e : *exts) {
    switch (e.type) {
      case ext::kServerName:
        // The server confirms the name with an empty body, and may do so only if a name was sent.
        if (!e.body.empty() || options_.serverName.empty())
          return tlsError(Alert::IllegalParameter, "bad server_name answer");
        break;
      case ext::kSupportedGroups:
      case ext::kEch:  // retry configurations; a GREASE offer ignores them
        break;
      case ext::kAlpn: {
        // The answer is a list that must hold exactly one non-empty name: the bytes 0, 3, 2, 'h',
        // '2' mean "h2". Bytes left over in the list or after it are malformed. A missing list is
        // read as an empty view, so the inner read fails and the test below catches both.
        Reader a(e.body);
        auto list = a.block(2);
        Reader l(list.value_or(ByteView{}));
        auto name = l.block(1);
        if (!list || !a.done() || !name || !l.done() || name->empty())
          return tlsError(Alert::DecodeError, "malformed ALPN answer");
        std::string chosen(name->begin(), name->end());
        if (std::find(options_.alpn.begin(), options_.alpn.end(), chosen) == options_.alpn.end())
          return tlsError(Alert::IllegalParameter, "ALPN protocol not offered");
        alpn_ = std::move(chosen);
        break;
      }
      case ext::kApplicationSettings:
        return tlsError(Alert::HandshakeFailure, "application settings are not supported");
      default:
        return tlsError(Alert::UnsupportedExtension, "unexpected extension in EncryptedExtensions");
    }
  }
  state_ = State::WaitCertificate;
  return {};
}

Status Client::onCertificateRequest(ByteView body) {
  Reader r(body);
  auto context = r.block(1);
  auto block = r.block(2);
  if (!block || !r.done()) return tlsError(Alert::DecodeError, "malformed CertificateRequest");
  auto exts = readExtensions(*block);
  if (!exts) return exts.error();
  // TLS 1.3 requires signature_algorithms in this message. Its value is not kept, because
  // onFinished answers with an empty certificate list and signs nothing.
  if (std::none_of(exts->begin(), exts->end(),
                   [](const Extension& e) { return e.type == ext::kSignatureAlgorithms; }))
    return tlsError(Alert::MissingExtension, "CertificateRequest without signature_algorithms");
  certificateRequested_ = true;
  // The context is copied because onFinished has to send it back after this message's bytes may be
  // gone.
  certificateRequestContext_.assign(context->begin(), context->end());
  return {};
}

// Parses each entry into chain_ and hands the chain to the checkCertificate option. This settles
// only whether the certificates are acceptable; that the server holds the matching key is shown
// next, in onCertificateVerify.
Status Client::onCertificate(ByteView body) {
  Reader r(body);
  auto context = r.block(1);
  auto list = r.block(3);
  if (!list || !r.done()) return tlsError(Alert::DecodeError, "malformed Certificate");
  if (!context->empty()) return tlsError(Alert::IllegalParameter, "certificate context not empty");
  Reader entries(*list);
  while (entries.left() > 0) {
    auto data = entries.block(3);
    auto exts = entries.block(2);
    if (!exts || data->empty()) return tlsError(Alert::DecodeError, "malformed certificate entry");
    // An entry may carry only what a certificate may and the hello offered:
    // an OCSP response or signed certificate timestamps.
    auto entryExts = readExtensions(*exts);
    if (!entryExts) return entryExts.error();
    for (const auto& e : *entryExts) {
      if ((e.type != ext::kStatusRequest && e.type != ext::kSct) || !contains(shape_.extensionOrder, e.type))
        return tlsError(Alert::UnsupportedExtension, "unexpected extension in a certificate entry");
    }
    const unsigned char* p = data->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(data->size())));
    // d2i_X509 moves p past what it has read, so any other end position means bytes are left over
    // after the certificate, and the entry is refused.
    if (!cert || p != data->data() + data->size())
      return tlsError(Alert::BadCertificate, "certificate does not parse");
    chain_.push_back(std::move(cert));
  }
  // From here on chain_[0] exists, which onCertificateVerify relies on.
  if (chain_.empty()) return tlsError(Alert::DecodeError, "server sent no certificate");
  if (auto st = options_.checkCertificate(chain_); !st) {
    // An error with a positive code is passed on unchanged; any other is wrapped as
    // bad_certificate with its text kept.
    if (st.error().code() > 0) return st;
    return tlsError(Alert::BadCertificate, st.error().text());
  }
  state_ = State::WaitCertificateVerify;
  return {};
}

Status Client::onCertificateVerify(ByteView body) {
  Reader r(body);
  auto scheme = r.u16();
  auto signature = r.block(2);
  if (!signature || !r.done()) return tlsError(Alert::DecodeError, "malformed CertificateVerify");
  const auto s = static_cast<uint16_t>(*scheme);
  // The offered list includes a GREASE value, which names no real scheme, so it has to be excluded
  // before the lookup. Ed25519 is absent from the list and passes only when the option allows it.
  const bool offered = !isGrease(s) && contains(shape_.signatureAlgorithms, s);
  if (!offered && !(s == sig::kEd25519 && options_.acceptEd25519))
    return tlsError(Alert::IllegalParameter, "signature scheme not offered");
  if (auto st = verifyCertificateVerify(chain_[0].get(), s, transcript_->hash(), *signature); !st)
    return st;
  state_ = State::WaitFinished;
  return {};
}

// Checks the server's Finished, answers with the client's last handshake messages, then switches
// both directions to application keys. The order matters: each hash is taken at a set point in the
// transcript, and the answers must leave under the handshake write key.
Status Client::onFinished(ByteView body) {
  const Bytes th = transcript_->hash();
  Secret expected = keys_->finished(keys_->serverSecret(), th);
  // The sizes are compared first so the comparison stays inside both buffers. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (body.size() != expected.size() ||
      CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0)
    return tlsError(Alert::DecryptError, "bad server Finished");
  // Only the body is passed in, so the four-byte header is rebuilt for the transcript. The body is
  // 32 or 48 bytes by now, so its length fits in the last byte.
  Bytes whole{hs::kFinished, 0, 0, static_cast<uint8_t>(body.size())};
  whole.insert(whole.end(), body.begin(), body.end());
  transcript_->add(whole);
  // The application secrets cover the transcript only up to the server's Finished, so this hash is
  // saved before the client's own messages are added.
  const Bytes serverFinishedHash = transcript_->hash();

  if (certificateRequested_) {
    Writer w;  // an empty Certificate: this client has none
    w.u8(hs::kCertificate);
    size_t m = w.open(3);
    // The server's context is echoed so it can match the answer to its request. The zero that
    // follows is the length of the empty certificate list.
    w.block(1, certificateRequestContext_);
    w.u24(0);
    w.close(m);
    if (auto st = sendHandshake(w.out()); !st) return st;
  }
  // The hash is taken again here because the client's Finished also covers the empty Certificate,
  // if one was sent.
  Secret mine = keys_->finished(keys_->clientSecret(), transcript_->hash());
  Bytes fin{hs::kFinished, 0, 0, static_cast<uint8_t>(mine.size())};
  fin.insert(fin.end(), mine.data(), mine.data() + mine.size());
  if (auto st = sendHandshake(fin); !st) return st;

  // This moves the key schedule on from the handshake secrets, so it must wait until the client's
  // Finished has been computed from them and sent.
  keys_->application(serverFinishedHash);
  auto readKey = TrafficKey::derive(hash_, aead_, keys_->serverSecret());
  auto writeKey = TrafficKey::derive(hash_, aead_, keys_->clientSecret());
  if (!readKey || !writeKey) return tlsError(Alert::InternalError, "key derivation failed");
  records_.setReadKey(std::move(*readKey));
  records_.setWriteKey(std::move(*writeKey));
  state_ = State::Connected;
  dropHandshakeState();
  return {};
}

// What only the handshake needed goes once it is done: the key shares'
// private keys (kept, they would outlive the forward secrecy they give),
// the hello as sent and its shape (the ML-KEM public key alone is 1184
// bytes), the certificates but the server's own, the transcript. A
// connection held open for hours then keeps little beyond its traffic keys
// and buffers.
void Client::dropHandshakeState() {
  shares_.clear();
  shape_ = HelloShape();
  // Swapping with a temporary releases the memory, whereas clear would keep the capacity.
  Bytes().swap(firstHello_);
  if (chain_.size() > 1) chain_.erase(chain_.begin() + 1, chain_.end());
  transcript_.reset();
  pendingTranscript_.clear();
  certificateRequestContext_.clear();
  // Bytes still waiting in the buffer are kept, since they may belong to a message that has yet to
  // be handled.
  if (handshakeIn_.empty()) Bytes().swap(handshakeIn_);
}

// Checked and dropped: this client does not resume.
Status Client::onNewSessionTicket(ByteView body) {
  Reader r(body);
  auto lifetime = r.u32();
  auto ageAdd = r.u32();
  auto nonce = r.block(1);
  auto ticket = r.block(2);
  auto extensions = r.block(2);
  // An empty nonce is allowed but an empty ticket is not. The extensions are checked for form and
  // repeats only, so unknown types pass.
  if (!lifetime || !ageAdd || !nonce || !ticket || !extensions || !r.done() || ticket->empty())
    return tlsError(Alert::DecodeError, "malformed NewSessionTicket");
  auto exts = readExtensions(*extensions);
  if (!exts) return exts.error();
  return {};
}

// Moves the read key to the next server secret and, if the server asks, the write key too. Body 0
// means no answer is wanted and 1 asks for one.
Status Client::onKeyUpdate(ByteView body) {
  if (body.size() != 1) return tlsError(Alert::DecodeError, "malformed KeyUpdate");
  if (body[0] > 1) return tlsError(Alert::IllegalParameter, "bad KeyUpdate request");
  // The count goes up before the comparison, so exactly kMaxKeyUpdatesInRow updates pass and the
  // next one is refused.
  if (++keyUpdatesInRow_ > kMaxKeyUpdatesInRow)
    return tlsError(Alert::UnexpectedMessage, "too many KeyUpdates");
  keys_->updateServer();
  if (!records_.updateReadKey(hash_, aead_, keys_->serverSecret()))
    return tlsError(Alert::InternalError, "key derivation failed");
  // Requests that come while our answer is still unsent share that answer.
  if (body[0] == 1 && state_ == State::Connected && !keyUpdateUnsent_) {
    keyUpdateUnsent_ = true;
    return updateWriteKey();
  }
  return {};
}

Status Client::updateWriteKey() {
  const uint8_t message[5] = {hs::kKeyUpdate, 0, 0, 1, 0};  // update_not_requested
  // The announcement must go out under the old key, because the server changes its read key only
  // after reading it. The client secret and the write key therefore move on afterwards.
  if (auto st = records_.write(ContentType::Handshake, message, out_); !st) return st;
  keys_->updateClient();
  if (!records_.updateWriteKey(hash_, aead_, keys_->clientSecret()))
    return tlsError(Alert::InternalError, "key derivation failed");
  return {};
}

}  // namespace orlinq::tls13
