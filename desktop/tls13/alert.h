// TLS alerts and the errors that carry them: a failure of the handshake or
// of a record is an Error whose code is the alert the client sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orlinq::tls13 {

enum class Alert : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  UserCanceled = 90,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  NoApplicationProtocol = 120,
};

std::string_view alertName(uint8_t alert);

// "tls: <what>", carrying the alert to send.
inline Error tlsError(Alert alert, std::string_view what) {
  return Error("tls: " + std::string(what), static_cast<int>(alert));
}

}  // namespace orlinq::tls13
