#include "tun/windows/wintun_device.h"

#include <cstring>
#include <mutex>

#include "common/windows/win_error.h"

namespace orlinq::tun {
namespace {

Error closedError() { return Error("TUN device closed"); }

}  // namespace

Result<std::unique_ptr<WintunDevice>> WintunDevice::create(WintunLibrary& library, const std::string& name,
                                                           int mtu, const net::Guid& guid, Adapter how) {
  auto api = library.load();
  if (!api) return api.error().wrap("Error creating interface");
  bool created = true;
  Result<WintunAdapter> adapter = Error("");
  if (how == Adapter::openOrCreate) {
    adapter = WintunAdapter::open(**api, name);
    created = !adapter;
  }
  GUID requested{guid.data1, guid.data2, guid.data3, {}};
  for (int i = 0; i < 8; ++i) requested.Data4[i] = guid.data4[std::size_t(i)];
  if (created) adapter = WintunAdapter::create(**api, name, kTunnelType, &requested);
  if (!adapter) return adapter.error();
  auto session = WintunSession::start(*adapter, kRingCapacity);
  if (!session) return session.error();  // the adapter is closed as it goes
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake) return lastWinError().wrap("create wake event");
  std::unique_ptr<WintunDevice> device(new WintunDevice(std::move(*adapter), std::move(*session), wake, name, mtu));
  device->created_ = created;
  return device;
}

WintunDevice::WintunDevice(WintunAdapter adapter, WintunSession session, HANDLE wake, std::string name, int mtu)
    : adapter_(std::move(adapter)),
      session_(std::move(session)),
      readEvent_(session_.readWaitEvent()),
      wake_(wake),
      luid_(adapter_.luid()),
      name_(std::move(name)),
      mtu_(mtu) {}

WintunDevice::~WintunDevice() { close(); }

Result<std::size_t> WintunDevice::read(std::span<tun::Packet> packets) {
  std::shared_lock lock(io_);
  std::size_t got = 0;
  while (got < packets.size()) {
    if (closed_ || stopped_) return closedError();
    DWORD size = 0;
    if (const BYTE* p = session_.receive(size)) {
      // A packet larger than the caller's buffer cannot be delivered whole: dropped.
      if (size <= packets[got].capacity) {
        std::memcpy(packets[got].data, p, size);
        packets[got++].size = size;
      }
      session_.release(p);
      continue;
    }
    const DWORD e = GetLastError();
    if (got > 0) break;  // deliver what there is; a lasting failure shows on the next call
    switch (e) {
      case ERROR_NO_MORE_ITEMS: {
        HANDLE events[2] = {readEvent_, wake_.get()};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED)
          return lastWinError().wrap("wait for packets");
        continue;
      }
      case ERROR_HANDLE_EOF:
        return closedError();
      case ERROR_INVALID_DATA:
        return Error("receive ring corrupt");
      default:
        return winError(e).wrap("receive packet");
    }
  }
  return got;
}

Status WintunDevice::write(std::span<const tun::Packet> packets) {
  std::shared_lock lock(io_);
  if (closed_) return closedError();
  for (const tun::Packet& packet : packets) {
    if (packet.size == 0 || packet.size > kWintunMaxIpPacketSize) continue;
    BYTE* slot = session_.allocate(DWORD(packet.size));
    if (!slot) {
      const DWORD e = GetLastError();
      if (e == ERROR_BUFFER_OVERFLOW) continue;  // ring full: the host refuses it
      if (e == ERROR_HANDLE_EOF) return closedError();
      return winError(e).wrap("allocate send packet");
    }
    std::memcpy(slot, packet.data, packet.size);
    session_.send(slot);
  }
  return {};
}

void WintunDevice::stopReading() {
  stopped_ = true;
  SetEvent(wake_.get());
}

void WintunDevice::close() {
  if (closed_.exchange(true)) return;
  SetEvent(wake_.get());
  std::unique_lock lock(io_);
  session_.end();
  adapter_.close();
  luid_ = 0;
}

}  // namespace orlinq::tun
