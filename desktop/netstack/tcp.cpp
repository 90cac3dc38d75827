#include "netstack/tcp.h"

#include <algorithm>

#include <lwip/tcp.h>

#include "netstack/lwip_glue.h"

namespace orlinq::netstack {

// lwIP's callbacks, with the connection as their argument.
// A callback must return ERR_ABRT when the PCB was aborted during it.
struct TcpGlue {
  static inline tcp_pcb* aborted = nullptr;  // the last PCB tcp_abort() freed

  static err_t result(tcp_pcb* pcb) {
    bool gone = aborted == pcb;
    aborted = nullptr;
    return gone ? ERR_ABRT : ERR_OK;
  }

  static err_t recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<TcpConnection*>(arg);
    if (!c) {  // closed by us: nothing more is wanted
      if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    // Refused data is kept by lwIP and offered again.
    if (!c->events_ || (p && !c->events_->accepting())) return ERR_MEM;
    aborted = nullptr;
    if (!p) {
      c->ended_ = true;
      c->events_->onEnd();
      return result(pcb);
    }
    for (pbuf* q = p; q && c->pcb_; q = q->next)
      c->events_->onData({static_cast<const uint8_t*>(q->payload), q->len});
    pbuf_free(p);
    return result(pcb);
  }

  static err_t sent(void* arg, tcp_pcb* pcb, u16_t len) {
    auto* c = static_cast<TcpConnection*>(arg);
    if (!c || !c->events_) return ERR_OK;
    aborted = nullptr;
    c->events_->onSent(len);
    return result(pcb);
  }

  static void error(void* arg, err_t) {
    // lwIP has freed the PCB already.
    auto* c = static_cast<TcpConnection*>(arg);
    if (!c) return;
    c->pcb_ = nullptr;
    if (c->events_) c->events_->onGone();
  }
};

TcpConnection::TcpConnection(tcp_pcb* pcb) : pcb_(pcb) {
  local_ = {fromLwip(pcb->local_ip), pcb->local_port};
  remote_ = {fromLwip(pcb->remote_ip), pcb->remote_port};
  tcp_arg(pcb, this);
  tcp_recv(pcb, TcpGlue::recv);
  tcp_sent(pcb, TcpGlue::sent);
  tcp_err(pcb, TcpGlue::error);
  tcp_nagle_disable(pcb);
  ip_set_option(pcb, SOF_KEEPALIVE);
}

TcpConnection::~TcpConnection() {
  if (pcb_) abort();
}

// Leaves the PCB to lwIP: data still arriving is taken and dropped.
void TcpConnection::detach() {
  tcp_arg(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

void TcpConnection::setEvents(TcpEvents* events) { events_ = events; }

void TcpConnection::consumed(size_t bytes) {
  while (pcb_ && bytes > 0) {
    auto n = static_cast<u16_t>(std::min<size_t>(bytes, 0xffff));
    tcp_recved(pcb_, n);
    bytes -= n;
  }
}

size_t TcpConnection::write(std::span<const uint8_t> data) {
  if (!pcb_) return 0;
  size_t room = std::min<size_t>({data.size(), tcp_sndbuf(pcb_), 0xffff});
  if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) return 0;
  if (tcp_write(pcb_, data.data(), static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY) != ERR_OK) return 0;
  tcp_output(pcb_);
  return room;
}

size_t TcpConnection::writable() const {
  if (!pcb_ || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) return 0;
  return tcp_sndbuf(pcb_);
}

void TcpConnection::shutdownWrite() {
  if (!pcb_) return;
  if (ended_) {
    close();  // both directions are done
    return;
  }
  if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) abort();
}

void TcpConnection::close() {
  if (!pcb_) return;
  tcp_pcb* pcb = pcb_;
  detach();
  if (tcp_close(pcb) != ERR_OK) {
    TcpGlue::aborted = pcb;
    tcp_abort(pcb);
  }
}

void TcpConnection::abort() {
  if (!pcb_) return;
  tcp_pcb* pcb = pcb_;
  detach();
  TcpGlue::aborted = pcb;
  tcp_abort(pcb);
}

bool TcpConnection::abortedInCallback(tcp_pcb* pcb) { return TcpGlue::result(pcb) == ERR_ABRT; }

}  // namespace orlinq::netstack
