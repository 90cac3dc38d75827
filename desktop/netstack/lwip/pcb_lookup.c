/* Active TCP connections by address and ports, beside lwIP's list of them
 * (pcb-lookup.patch): lwIP walks the list for every segment that comes in,
 * which with thousands of connections held open was most of the engine's
 * CPU while they sat idle (keepalive probes and their answers). The table is
 * direct-mapped: a connection whose slot another took is found by the walk,
 * as before, and takes the slot back. lwIP tells it of every PCB that leaves
 * the list (while its addresses and ports are unchanged), so a slot never
 * holds a PCB that is gone; a hit is still checked in full. */
#include <stdint.h>
#include <stdlib.h>

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

#define SLOTS 16384u /* a power of two */

static struct tcp_pcb **slots;

static uint32_t mix(uint32_t h, uint32_t v) {
  h ^= v;
  h *= 0x9e3779b1u;
  return h ^ (h >> 15);
}

static uint32_t addr_hash(uint32_t h, const ip_addr_t *a) {
#if LWIP_IPV6
  if (IP_IS_V6(a)) {
    const ip6_addr_t *a6 = ip_2_ip6(a);
    for (int i = 0; i < 4; ++i) h = mix(h, a6->addr[i]);
    return h;
  }
#endif
  return mix(h, ip_2_ip4(a)->addr);
}

static uint32_t slot_of(const ip_addr_t *remote_ip, u16_t remote_port, const ip_addr_t *local_ip,
                        u16_t local_port) {
  uint32_t h = mix(0, (uint32_t)remote_port << 16 | local_port);
  h = addr_hash(h, remote_ip);
  h = addr_hash(h, local_ip);
  return h & (SLOTS - 1);
}

struct tcp_pcb *orlinq_tcp_lookup(const ip_addr_t *remote_ip, u16_t remote_port,
                                  const ip_addr_t *local_ip, u16_t local_port) {
  if (!slots) return NULL;
  struct tcp_pcb *pcb = slots[slot_of(remote_ip, remote_port, local_ip, local_port)];
  if (pcb && pcb->remote_port == remote_port && pcb->local_port == local_port &&
      ip_addr_cmp(&pcb->remote_ip, remote_ip) && ip_addr_cmp(&pcb->local_ip, local_ip) &&
      pcb->state != CLOSED && pcb->state != LISTEN && pcb->state != TIME_WAIT &&
      (pcb->netif_idx == NETIF_NO_INDEX || pcb->netif_idx == netif_get_index(ip_current_input_netif())))
    return pcb;
  return NULL;
}

void orlinq_tcp_remember(struct tcp_pcb *pcb) {
  if (!slots) slots = (struct tcp_pcb **)calloc(SLOTS, sizeof *slots);
  if (slots) slots[slot_of(&pcb->remote_ip, pcb->remote_port, &pcb->local_ip, pcb->local_port)] = pcb;
}

void orlinq_tcp_forget(struct tcp_pcb *pcb) {
  if (!slots) return;
  struct tcp_pcb **slot = &slots[slot_of(&pcb->remote_ip, pcb->remote_port, &pcb->local_ip, pcb->local_port)];
  if (*slot == pcb) *slot = NULL;
}
