// What every relay of the data path shares: the event loop, the stack, the
// routing decision, a read buffer, socket binding and the log. Owned by the
// DataPath; used on the loop's thread only.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "netstack/endpoint.h"
#include "proxy/datapath/down_budget.h"
#include "proxy/datapath/limits.h"
#include "proxy/datapath/read_batch.h"
#include "proxy/datapath/relay_table.h"
#include "proxy/host.h"
#include "proxy/plan.h"
#include "proxy/prefix_table.h"
#include "proxy/stream/tls_client.h"

namespace orlinq::proxy {

// A TCP connection or UDP flow being carried; alive while the loop or a
// pending operation holds it.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  virtual ~Relay() = default;
  // Ends the relay at once (the engine stops).
  virtual void shutdown() = 0;
  // Ends the relay to make room for a new one under a cap.
  virtual void evict() = 0;
  // Room toward the host was freed in the budget it waited for
  // (DownBudget::wait).
  virtual void resumeDown() {}
  // Asked at each tick of ReadBatching while the relay is listed there:
  // whether it still waits for a batch of far bytes. One whose wait began
  // two ticks ago or more takes its far bytes as they come again.
  virtual bool batchOverdue(uint64_t /*tick*/) { return false; }

 protected:
  // Bytes moved: the relay is the last one a cap would end.
  void touch() {
    if (table_) table_->touch(slot_);
  }
  // The far side sent something: a cap ends this relay only after those
  // that got no answer.
  void answered() {
    if (table_) table_->answered(slot_);
  }

 private:
  friend struct Context;
  RelayTable* table_ = nullptr;  // while counted
  RelayTable::Handle slot_;
};

struct Context {
  asio::io_context& io;
  const Plan& plan;
  const Limits limits;
  std::vector<PrefixTable> rules;  // one per rule, in order
  SocketBinder bind;
  // The TLS client of each outbound with TLS, by outbound.
  std::unordered_map<const OutboundPlan*, std::unique_ptr<TlsClient>> tls;
  std::unordered_map<Relay*, std::shared_ptr<Relay>> relays;
  RelayTable tcpRelays, udpRelays;
  // Host bytes held by all TCP relays until written far (Limits::queuedUp).
  size_t queuedUp = 0;
  // Bytes toward the host, written into the stack and not yet acknowledged
  // (Limits::queuedDown).
  DownBudget down;
  // Far reads in batches while a relay's far side streams.
  ReadBatching batching;
  // Shared by reads whose bytes are passed on before the next read.
  std::unique_ptr<uint8_t[]> scratch;
  static constexpr size_t kScratch = 64 * 1024;
  // Buffers that relays gather bytes in while busy and give back when they
  // run dry: an idle relay holds none, and a busy one does not grow a fresh
  // buffer (and have the allocator hand its pages back) for every write.
  std::vector<std::vector<uint8_t>> spareBuffers;
  static constexpr size_t kSpareBuffers = 16;
  std::vector<uint8_t> takeBuffer() {
    if (spareBuffers.empty()) return {};
    std::vector<uint8_t> b = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return b;
  }
  // Leaves `buffer` empty, without capacity.
  void giveBuffer(std::vector<uint8_t>& buffer) {
    if (buffer.capacity() > 0 && spareBuffers.size() < kSpareBuffers) {
      buffer.clear();
      spareBuffers.push_back(std::move(buffer));
    }
    std::vector<uint8_t>().swap(buffer);
  }

  Context(asio::io_context& loop, const Plan& p, SocketBinder binder, Limits l = {});

  // The outbound for a destination: the first rule holding it, else the
  // first outbound.
  const OutboundPlan& route(const IPAddr& destination) const;
  // Holds a relay, counted in `table` for the host address `source`.
  void adopt(std::shared_ptr<Relay> relay, RelayTable& table, const IPAddr& source) {
    relay->table_ = &table;
    relay->slot_ = table.add(relay.get(), source);
    relays.emplace(relay.get(), std::move(relay));
  }
  // Lets go of a relay; it ends when its last pending operation has.
  void retire(Relay* relay) {
    if (relay->table_) relay->table_->remove(relay->slot_);
    relay->table_ = nullptr;
    relays.erase(relay);
  }
  void log(LogLevel level, std::string_view text) const;
  // Logs `text` the first time `limit` bites, and not again.
  enum class Limit {
    TcpRelays, TcpRelaysPerSource, UdpRelays, UdpRelaysPerSource, UdpNew, QueuedUp, QueuedDown, Count
  };
  void logOnce(Limit limit, std::string_view text);
  bool logged[size_t(Limit::Count)] = {};
};

// The address a socket connects to for an endpoint.
template <class Protocol>
typename Protocol::endpoint toAsio(const netstack::Endpoint& e) {
  IPAddr a = e.addr;
  if (a.is4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes(), 4, b.begin());
    return {asio::ip::address_v4(b), e.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(a.bytes(), 16, b.begin());
  return {asio::ip::address_v6(b), e.port};
}

}  // namespace orlinq::proxy
