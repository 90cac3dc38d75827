// One TCP connection the host opened through the stack. Its local end is
// the destination the host sent it to.
//
// Flow control: data from the host is handed over as it arrives and stays
// counted against the window the host sees until consumed() says it has
// left; a caller that stops consuming closes the window instead of
// buffering without bound. Toward the host, write() takes only what the
// send buffer has room for; sent() reports room again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/endpoint.h"

struct tcp_pcb;
struct pbuf;

namespace orlinq::netstack {

class TcpEvents {
 public:
  virtual ~TcpEvents() = default;
  // Whether onData may be called now. When not, the stack keeps the data
  // unacknowledged and offers it again within 250 ms; meanwhile the
  // connection takes no more from the host.
  virtual bool accepting() { return true; }
  // Bytes from the host. Call consumed() once they have been passed on.
  virtual void onData(std::span<const uint8_t> data) = 0;
  // The host will send no more (FIN).
  virtual void onEnd() = 0;
  // The host acknowledged bytes; write() has room again.
  virtual void onSent(size_t bytes) = 0;
  // The connection is gone (reset by the host, or failed); no call of the
  // connection does anything any more.
  virtual void onGone() = 0;
};

// Events must not destroy the connection they are called for (abort() and
// close() are fine); destroy it later, from the caller's own loop.
class TcpConnection {
 public:
  ~TcpConnection();  // aborts the connection (a reset) if still open
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const Endpoint& local() const { return local_; }    // where the host sent it
  const Endpoint& remote() const { return remote_; }  // the host's end

  void setEvents(TcpEvents* events);
  // Reopens the window by `bytes` handed over by onData.
  void consumed(size_t bytes);
  // Queues up to data.size() bytes toward the host; returns how many it
  // took (0 when the send buffer is full). Sending starts at once.
  size_t write(std::span<const uint8_t> data);
  // Free space in the send buffer.
  size_t writable() const;
  // Sends FIN after what was written: half-close toward the host.
  void shutdownWrite();
  // Closes both ways (FIN); a later reset from the host is ignored.
  void close();
  // Resets the host's connection (RST) and ends this one.
  void abort();
  bool open() const { return pcb_ != nullptr; }

 private:
  friend struct StackGlue;
  friend struct TcpGlue;
  explicit TcpConnection(tcp_pcb* pcb);
  // Whether the PCB was aborted since the callback in progress began.
  static bool abortedInCallback(tcp_pcb* pcb);
  void detach();

  tcp_pcb* pcb_;
  TcpEvents* events_ = nullptr;
  Endpoint local_, remote_;
  bool ended_ = false;  // the host's FIN was seen
};

}  // namespace orlinq::netstack
