// Carries one UDP flow from the host: directly over a UDP socket connected
// to the destination, or through the VLESS server as a command-2 stream
// with each datagram length-framed (as XUDP frames in a command-3 stream
// under the Vision flow). A flow ends after a time without traffic (short
// for DNS, longer otherwise), or when its stream to the server is not open
// within the opening deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "netstack/udp.h"
#include "proxy/datapath/context.h"
#include "proxy/sniff.h"
#include "proxy/stream/far_stream.h"
#include "proxy/vision/xudp_client.h"
#include "proxy/vless.h"

namespace orlinq::proxy {

class UdpRelay final : public Relay, public netstack::UdpEvents {
 public:
  static void start(Context& ctx, std::unique_ptr<netstack::UdpFlow> flow,
                    const OutboundPlan& outbound, std::span<const uint8_t> first);
  UdpRelay(Context& ctx, std::unique_ptr<netstack::UdpFlow> flow, const OutboundPlan& outbound);

  void onDatagram(std::span<const uint8_t> data) override;
  void shutdown() override;
  void evict() override;

 private:
  void open(std::span<const uint8_t> first);
  void sendDirect(std::span<const uint8_t> data);
  void waitDirect();
  void readDirect();
  void sendVless(std::span<const uint8_t> data);
  void pumpVless();
  void waitVless();
  void readVless();
  void armIdle();
  void sniff(std::span<const uint8_t> data);
  void end(const std::string& why);
  std::shared_ptr<UdpRelay> self() {
    return std::static_pointer_cast<UdpRelay>(shared_from_this());
  }

  Context& ctx_;
  std::unique_ptr<netstack::UdpFlow> flow_;
  const OutboundPlan& outbound_;
  bool vless_;
  asio::ip::udp::socket direct_;
  std::shared_ptr<FarStream> stream_;  // to the VLESS server
  asio::steady_timer idle_;
  std::chrono::steady_clock::time_point lastActive_;
  const std::chrono::steady_clock::time_point opened_;
  std::chrono::milliseconds idleLimit_;

  bool connected_ = false, writing_ = false, done_ = false;
  std::vector<uint8_t> pending_, inflight_;
  static constexpr size_t kPendingLimit = 256 * 1024;  // drop beyond: it is UDP
  VlessResponseReader response_;
  UdpFrameReader frames_;
  // While the flow's first datagrams may still name the server (QUIC).
  std::unique_ptr<QuicSniffer> quic_;
  int sniffedDatagrams_ = 0;
  static constexpr int kSniffDatagrams = 4;
  std::optional<xudp::Client> xudp_;  // under the Vision flow
};

}  // namespace orlinq::proxy
