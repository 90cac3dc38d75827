/* The connections lwIP's slow timer visits (slow-timer.patch). lwIP walked
 * every active and every TIME-WAIT connection every 500 ms; with thousands
 * held idle that walk was most of the engine's idle CPU. Here a connection
 * is visited by a run of tcp_slowtmr() only when that run may have work
 * for it:
 * - at every tick while it has timer work every tick: data unacknowledged
 *   or unsent (retransmission), persist, data out of order, an ACK not yet
 *   sent, a poll callback, or a state that times out (SYN-SENT, SYN-RCVD,
 *   FIN-WAIT-1, CLOSING, LAST-ACK);
 * - otherwise (ESTABLISHED, CLOSE-WAIT, FIN-WAIT-2, TIME-WAIT with nothing
 *   in flight) at the tick its next expiry comes: the keepalive probe or
 *   abort, the FIN-WAIT-2 timeout once closed, the end of TIME-WAIT; or
 *   never, when it has none (no keepalive).
 * That tick is reckoned from the fields lwIP's own checks read, so the
 * checks fire at the same tick as before. lwIP touches a connection
 * (orlinq_tcp_slow_touch) wherever it may gain such work: a segment in,
 * output, a write, a close or shutdown, a new connection, a poll callback
 * set. A touched connection is visited at the next run, which sets its
 * schedule again. A segment that restarts the idle time only moves its
 * expiry later: a visit found early schedules it again. Changing a
 * connection's keepalive option or times takes effect at its next touch.
 *
 * The expiries sit on a timer wheel of 512 ticks (256 s): one list per
 * tick, doubly linked through the pcb, so that joining, leaving and a run
 * cost nothing per idle connection. An expiry further out waits in its
 * slot for the lap it is due in. */
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

#define SLOTS 512u /* a power of two */

/* As tcp.c has them. */
#if LWIP_TCP_KEEPALIVE
#define TCP_KEEP_DUR(pcb) ((pcb)->keep_cnt * (pcb)->keep_intvl)
#define TCP_KEEP_INTVL(pcb) ((pcb)->keep_intvl)
#else
#define TCP_KEEP_DUR(pcb) TCP_MAXIDLE
#define TCP_KEEP_INTVL(pcb) TCP_KEEPINTVL_DEFAULT
#endif

enum where { NOWHERE, EVERY_TICK, TAKEN, WHEEL };

static struct tcp_pcb *heads[WHEEL + SLOTS];
static u32_t now; /* the tick of the run under way, or of the last */

static void unlink_pcb(struct tcp_pcb *pcb) {
  if (pcb->slow_where == NOWHERE) return;
  if (pcb->slow_prev != NULL) {
    pcb->slow_prev->slow_next = pcb->slow_next;
  } else {
    heads[pcb->slow_where] = pcb->slow_next;
  }
  if (pcb->slow_next != NULL) pcb->slow_next->slow_prev = pcb->slow_prev;
  pcb->slow_next = pcb->slow_prev = NULL;
  pcb->slow_where = NOWHERE;
}

static void link_pcb(struct tcp_pcb *pcb, u16_t where) {
  pcb->slow_prev = NULL;
  pcb->slow_next = heads[where];
  if (heads[where] != NULL) heads[where]->slow_prev = pcb;
  heads[where] = pcb;
  pcb->slow_where = where;
}

void orlinq_tcp_slow_touch(struct tcp_pcb *pcb) {
  /* Taken by the run under way: it is visited there and scheduled after. */
  if (pcb->slow_where == EVERY_TICK || pcb->slow_where == TAKEN) return;
  unlink_pcb(pcb);
  link_pcb(pcb, EVERY_TICK);
}

void orlinq_tcp_slow_forget(struct tcp_pcb *pcb) { unlink_pcb(pcb); }

void orlinq_tcp_slow_begin(u32_t tick) {
  struct tcp_pcb *pcb, *next;
  u16_t slot = (u16_t)(WHEEL + (tick & (SLOTS - 1)));
  now = tick;
  for (pcb = heads[EVERY_TICK]; pcb != NULL; pcb = next) {
    next = pcb->slow_next;
    unlink_pcb(pcb);
    link_pcb(pcb, TAKEN);
  }
  for (pcb = heads[slot]; pcb != NULL; pcb = next) {
    next = pcb->slow_next;
    if ((s32_t)(pcb->slow_due - tick) <= 0) {
      unlink_pcb(pcb);
      link_pcb(pcb, TAKEN);
    }
  }
}

struct tcp_pcb *orlinq_tcp_slow_next(void) {
  struct tcp_pcb *pcb = heads[TAKEN];
  if (pcb != NULL) unlink_pcb(pcb);
  return pcb;
}

/* Whether pcb has timer work at every tick; if not, *due is the tick its
   next expiry comes at, and *has_due whether it has one. */
static int every_tick(const struct tcp_pcb *pcb, u32_t *due, int *has_due) {
  *has_due = 0;
  if (pcb->state == TIME_WAIT) {
    *due = pcb->tmr + 2 * TCP_MSL / TCP_SLOW_INTERVAL + 1;
    *has_due = 1;
    return 0;
  }
  if (pcb->nrtx != 0 || pcb->persist_backoff != 0 || pcb->rtime >= 0 || pcb->unacked != NULL ||
      pcb->unsent != NULL || (pcb->flags & TF_ACK_NOW) != 0) {
    return 1;
  }
#if TCP_QUEUE_OOSEQ
  if (pcb->ooseq != NULL) return 1;
#endif
#if LWIP_CALLBACK_API
  if (pcb->poll != NULL) return 1;
#endif
  switch (pcb->state) {
    case ESTABLISHED:
    case CLOSE_WAIT:
      /* As tcp_slowtmr() checks: a probe once the idle time and the probes
         sent have passed, the abort once all probes have. */
      if (ip_get_option(pcb, SOF_KEEPALIVE)) {
        u32_t probe = (pcb->keep_idle + pcb->keep_cnt_sent * TCP_KEEP_INTVL(pcb)) / TCP_SLOW_INTERVAL;
        u32_t abort = (pcb->keep_idle + TCP_KEEP_DUR(pcb)) / TCP_SLOW_INTERVAL;
        *due = pcb->tmr + LWIP_MIN(probe, abort) + 1;
        *has_due = 1;
      }
      return 0;
    case FIN_WAIT_2:
      /* Only a connection closed for receiving times out here. */
      if (pcb->flags & TF_RXCLOSED) {
        *due = pcb->tmr + TCP_FIN_WAIT_TIMEOUT / TCP_SLOW_INTERVAL + 1;
        *has_due = 1;
      }
      return 0;
    default:
      return 1;
  }
}

void orlinq_tcp_slow_schedule(struct tcp_pcb *pcb) {
  u32_t due = 0;
  int has_due;
  unlink_pcb(pcb);
  if (every_tick(pcb, &due, &has_due) || (has_due && (s32_t)(due - now) <= 1)) {
    link_pcb(pcb, EVERY_TICK);
  } else if (has_due) {
    pcb->slow_due = due;
    link_pcb(pcb, (u16_t)(WHEEL + (due & (SLOTS - 1))));
  }
}
