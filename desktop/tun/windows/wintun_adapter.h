// A Wintun adapter and a packet session on it, each owned by one object that
// releases it when dropped. Thin: one library call per operation. Used by the
// TUN device of the AmneziaWG engine and by the proxy engine's TUN inbound.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tun/windows/wintun_api.h"

namespace orlinq::tun {

class WintunAdapter {
 public:
  WintunAdapter() = default;
  WintunAdapter(WintunAdapter&& o) noexcept : api_(o.api_), handle_(o.handle_) { o.handle_ = nullptr; }
  WintunAdapter& operator=(WintunAdapter&& o) noexcept;
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;
  ~WintunAdapter() { close(); }

  // A new adapter with the GUID `guid` (the system chooses one when it is
  // null). Fails with "Error creating interface: <cause>". Closing it
  // removes the adapter.
  static Result<WintunAdapter> create(const WintunApi& api, std::string_view name, std::string_view tunnelType,
                                      const GUID* guid = nullptr);
  // An existing adapter of that name; closing it leaves the adapter in place.
  // Fails with "Error opening interface: <cause>".
  static Result<WintunAdapter> open(const WintunApi& api, std::string_view name);
  // The existing adapter of that name, else a new one.
  static Result<WintunAdapter> openOrCreate(const WintunApi& api, std::string_view name,
                                            std::string_view tunnelType, const GUID* guid = nullptr);

  bool valid() const { return handle_ != nullptr; }
  // The adapter's LUID (valid adapters only).
  std::uint64_t luid() const;
  // Releases the handle (removing a created adapter); later calls do nothing.
  void close();

 private:
  friend class WintunSession;
  WintunAdapter(const WintunApi& api, WintunAdapterHandle h) : api_(&api), handle_(h) {}
  const WintunApi* api_ = nullptr;
  WintunAdapterHandle handle_ = nullptr;
};

class WintunSession {
 public:
  WintunSession() = default;
  WintunSession(WintunSession&& o) noexcept : api_(o.api_), handle_(o.handle_) { o.handle_ = nullptr; }
  WintunSession& operator=(WintunSession&& o) noexcept;
  WintunSession(const WintunSession&) = delete;
  WintunSession& operator=(const WintunSession&) = delete;
  ~WintunSession() { end(); }

  // Starts the packet exchange with rings of `capacity` bytes. Fails with
  // "Error starting session: <cause>"; the adapter is left as it was.
  static Result<WintunSession> start(const WintunAdapter& adapter, DWORD capacity);

  bool valid() const { return handle_ != nullptr; }
  // Signalled while packets wait; owned by the session.
  HANDLE readWaitEvent() const { return api_->getReadWaitEvent(handle_); }
  // The next packet in the receive ring, or null with the last error set (see
  // WintunApi::receivePacket). Release every packet received.
  const BYTE* receive(DWORD& size) const { return api_->receivePacket(handle_, &size); }
  void release(const BYTE* packet) const { api_->releaseReceivePacket(handle_, packet); }
  // Room for one packet in the send ring, or null with the last error set;
  // every allocated packet must be sent.
  BYTE* allocate(DWORD size) const { return api_->allocateSendPacket(handle_, size); }
  void send(const BYTE* packet) const { api_->sendPacket(handle_, packet); }
  // Ends the session; later calls do nothing.
  void end();

 private:
  WintunSession(const WintunApi& api, WintunSessionHandle h) : api_(&api), handle_(h) {}
  const WintunApi* api_ = nullptr;
  WintunSessionHandle handle_ = nullptr;
};

}  // namespace orlinq::tun
