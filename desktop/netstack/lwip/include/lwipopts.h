/* lwIP options for the engine's userspace TCP/IP stack: one thread, no
 * operating-system layer, one point-to-point interface (the TUN device) that
 * takes every TCP and UDP packet, IPv4 and IPv6, sized for throughput on a
 * local link and for thousands of connections allocated on demand. */
#ifndef ORLINQ_LWIPOPTS_H
#define ORLINQ_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_SINGLE_NETIF 1

/* Memory from the C library, so that it grows with the connections instead
 * of being reserved up front. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 16384
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_UDP_PCB 4096
#define MEMP_NUM_TCP_SEG 32768
#define MEMP_NUM_PBUF 32768
#define PBUF_POOL_SIZE 64

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 0
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 0
/* Reassembly keeps its bookkeeping apart from the header: pointers are
 * larger than the fragment header on 64-bit systems. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ND6_TCP_REACHABILITY_HINTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0

#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_CALLBACK_API 1
#define TCP_LISTEN_BACKLOG 0
/* Keepalive on every connection (set where the stack accepts it): a host
 * end that vanished without FIN or RST is reaped after about 90 s instead
 * of holding its connection and relay for ever. In milliseconds. */
#define LWIP_TCP_KEEPALIVE 1
#define TCP_KEEPIDLE_DEFAULT 60000
#define TCP_KEEPINTVL_DEFAULT 10000
#define TCP_KEEPCNT_DEFAULT 3
#define TCP_QUEUE_OOSEQ 1
/* The segment size lwIP offers; the effective one follows the MTU. */
#define TCP_MSS 8191
#define TCP_CALCULATE_EFF_SEND_MSS 1
/* Window scaling, so that the host may keep more than 64 KiB in flight and
 * send segments of up to 64 KiB (offload) without waiting for the window:
 * the round trip through the engine's loop is long beside the link's. The
 * window stays the bound of what one connection buffers. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN 2048
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_OVERSIZE TCP_MSS
/* An explicit window update once half the connection's window has opened
 * again (lwIP evaluates this in tcp_recved(), where `pcb` is the connection),
 * not after every 32 KiB: with segments of up to 64 KiB each write to the far
 * side would cost an acknowledgement, and each one costs the host a packet
 * to take in. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND_MAX(pcb) / 2)
/* Data in order is acknowledged once per batch read from the device
 * (Stack::flushAcks), not every second segment: each acknowledgement costs
 * a write into the device and the host's stack taking it in. */
#define TCP_ACK_BATCHED 1
#define LWIP_TCP_TIMESTAMPS 0

/* Packets from the TUN device are checked: not all of them were made by
 * this host (those forwarded from VMs, containers or a hotspot's clients).
 * The host's large TCP segments, whose sums it leaves to offload, are taken
 * with the checks off for them alone (per interface, switched around their
 * input). Outgoing packets get their sums, but for TCP's when the device
 * completes them (Stack::setOffload); so none is made while copying. */
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_ICMP6 1
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_CHECKSUM_ON_COPY 0
/* A faster checksum routine than lwIP's own (lwip/chksum.c). */
#ifdef __cplusplus
extern "C" {
#endif
unsigned short orlinq_lwip_chksum(const void *data, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_CHKSUM orlinq_lwip_chksum

/* The stack's input buffers for large segments are its own (reused). */
#define LWIP_SUPPORT_CUSTOM_PBUF 1

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_API 0

#endif
