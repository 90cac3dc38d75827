/* The connections lwIP's fast timer has work for (fast-timer.patch): a
 * delayed acknowledgement, a FIN not yet queued, data the application
 * refused. lwIP walked every active connection every 250 ms to find them;
 * with thousands held idle that walk was most of the engine's idle CPU. A
 * connection joins the list when it is given such work (TF_FASTTMR marks it
 * as listed) and leaves it when the timer visits it or when it is freed.
 * Stack::flushAcks() reads the same list. */
#include <stdlib.h>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

struct list {
  struct tcp_pcb **items;
  size_t count, capacity;
};

static struct list pending; /* marked TF_FASTTMR */
static struct list walking; /* taken by a run of the timer; NULL where freed */
static size_t walked;       /* how far the run has come */

static void push(struct list *l, struct tcp_pcb *pcb) {
  if (l->count == l->capacity) {
    size_t capacity = l->capacity ? 2 * l->capacity : 64;
    struct tcp_pcb **items = (struct tcp_pcb **)realloc(l->items, capacity * sizeof *items);
    if (items == NULL) LWIP_PLATFORM_ASSERT("fast timer list: out of memory");
    l->items = items;
    l->capacity = capacity;
  }
  l->items[l->count++] = pcb;
}

void orlinq_tcp_fast_add(struct tcp_pcb *pcb) {
  if (pcb->flags & TF_FASTTMR) return;
  pcb->flags = (tcpflags_t)(pcb->flags | TF_FASTTMR);
  push(&pending, pcb);
}

void orlinq_tcp_fast_forget(struct tcp_pcb *pcb) {
  size_t i;
  if (pcb->flags & TF_FASTTMR) {
    for (i = 0; i < pending.count; ++i) {
      if (pending.items[i] == pcb) {
        pending.items[i] = pending.items[--pending.count];
        break;
      }
    }
    pcb->flags = (tcpflags_t)(pcb->flags & ~TF_FASTTMR);
  }
  for (i = walked; i < walking.count; ++i) {
    if (walking.items[i] == pcb) walking.items[i] = NULL;
  }
}

/* What is added during the run waits for the next one. */
void orlinq_tcp_fast_begin(void) {
  struct list taken = pending;
  size_t i;
  pending = walking;
  pending.count = 0;
  walking = taken;
  walked = 0;
  for (i = 0; i < walking.count; ++i) {
    walking.items[i]->flags = (tcpflags_t)(walking.items[i]->flags & ~TF_FASTTMR);
  }
}

struct tcp_pcb *orlinq_tcp_fast_next(void) {
  while (walked < walking.count) {
    struct tcp_pcb *pcb = walking.items[walked++];
    if (pcb != NULL) return pcb;
  }
  return NULL;
}

void orlinq_tcp_fast_end(void) {
  walking.count = 0;
  walked = 0;
}

void orlinq_tcp_fast_each(void (*fn)(struct tcp_pcb *pcb)) {
  size_t i;
  for (i = 0; i < pending.count; ++i) fn(pending.items[i]);
}
