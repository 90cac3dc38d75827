#include "netstack/udp.h"

#include <cstring>

#include <lwip/netif.h>
#include <lwip/udp.h>

#include "netstack/lwip_glue.h"

namespace orlinq::netstack {

struct UdpGlue {
  static void recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
    auto* f = static_cast<UdpFlow*>(arg);
    if (f->events_) {
      if (p->next) {
        // A reassembled datagram: one contiguous copy.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[p->tot_len]);
        pbuf_copy_partial(p, copy.get(), p->tot_len, 0);
        f->events_->onDatagram({copy.get(), p->tot_len});
      } else {
        f->events_->onDatagram({static_cast<const uint8_t*>(p->payload), p->len});
      }
    }
    pbuf_free(p);
  }
};

UdpFlow::UdpFlow(udp_pcb* pcb, Endpoint local, Endpoint remote)
    : pcb_(pcb), local_(std::move(local)), remote_(std::move(remote)) {
  udp_recv(pcb, UdpGlue::recv, this);
}

UdpFlow::~UdpFlow() { udp_remove(pcb_); }

bool UdpFlow::send(std::span<const uint8_t> data) {
  if (data.size() > 0xffff - 8) return false;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (!p) return false;
  if (!data.empty()) std::memcpy(p->payload, data.data(), data.size());  // an empty datagram is one too
  netif* n = netif_get_by_index(pcb_->netif_idx);
  err_t err = ERR_RTE;
  if (n) err = udp_sendto_if_src(pcb_, p, &pcb_->remote_ip, pcb_->remote_port, n, &pcb_->local_ip);
  pbuf_free(p);
  return err == ERR_OK;
}

}  // namespace orlinq::netstack
