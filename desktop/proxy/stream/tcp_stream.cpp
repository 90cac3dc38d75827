#include "proxy/stream/tcp_stream.h"

#include <algorithm>

namespace orlinq::proxy {

void TcpStream::start(Handler done) {
  auto endpoint = toAsio<asio::ip::tcp>(target_);
  asio::error_code ec;
  socket_.open(endpoint.protocol(), ec);
  if (ec) return done(socketError("open socket", ec));
  if (ctx_.bind) {
    if (auto st = ctx_.bind(static_cast<NativeSocket>(socket_.native_handle()), target_.addr); !st)
      return done(st.error());
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.async_connect(endpoint, [self = shared_from_this(), this, done = std::move(done)](
                                      const asio::error_code& ec) {
    if (ec) return done(socketError("connect", ec));
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    done(Status());
  });
}

ReadResult TcpStream::readSome(std::span<uint8_t> into) {
  asio::error_code ec;
  size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadResult::blocked();
  if (ec == asio::error::eof) return ReadResult::end();
  if (ec) return ReadResult::failed("read: " + ec.message());
  return ReadResult::data(n);
}

void TcpStream::waitReadable(Handler ready) {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), ready = std::move(ready)](const asio::error_code& ec) {
                       ready(ec ? Status(socketError("wait", ec)) : Status());
                     });
}

bool TcpStream::setReadBatch(size_t bytes) {
#ifdef _WIN32
  (void)bytes;
  return false;  // Windows has no receive low-water mark for TCP
#else
  asio::error_code ec;
  if (bytes > 1) {
    // Linux grows a receive buffer too small for the mark, and clamps the
    // window to the mark then: only a buffer that holds four batches gets one.
    asio::socket_base::receive_buffer_size size;
    socket_.get_option(size, ec);
    if (ec || static_cast<size_t>(size.value()) < 4 * bytes) return false;
  }
  socket_.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(std::max<size_t>(bytes, 1))), ec);
  return !ec && bytes > 1;
#endif
}

void TcpStream::write(std::span<const uint8_t> bytes, Handler done) {
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                    [self = shared_from_this(), done = std::move(done)](const asio::error_code& ec, size_t) {
                      done(ec ? Status(socketError("write", ec)) : Status());
                    });
}

void TcpStream::shutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace orlinq::proxy
