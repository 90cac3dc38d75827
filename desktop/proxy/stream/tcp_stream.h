// Plain TCP: the socket opened, bound as the engine binds every outgoing
// socket, and connected with Nagle off.
#pragma once

#include <asio.hpp>

#include "proxy/datapath/context.h"
#include "proxy/stream/far_stream.h"

namespace orlinq::proxy {

class TcpStream final : public FarStream {
 public:
  TcpStream(Context& ctx, const netstack::Endpoint& target) : ctx_(ctx), target_(target), socket_(ctx.io) {}

  void start(Handler done) override;
  ReadResult readSome(std::span<uint8_t> into) override;
  void waitReadable(Handler ready) override;
  // The socket's receive low-water mark (SO_RCVLOWAT, Linux; Windows has
  // none for TCP), where the receive buffer holds four batches.
  bool setReadBatch(size_t bytes) override;
  void write(std::span<const uint8_t> bytes, Handler done) override;
  void shutdownSend() override;
  void close() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  Context& ctx_;
  netstack::Endpoint target_;
  asio::ip::tcp::socket socket_;
};

// "what: the system's text", the one form of a socket error here.
inline Error socketError(const char* what, const asio::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message(), ec.value());
}

}  // namespace orlinq::proxy
