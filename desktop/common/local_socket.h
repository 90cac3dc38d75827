// A local (AF_UNIX) stream socket bound to a file path: POSIX sockets on
// Linux, Winsock's AF_UNIX on Windows. Handles are owned by these objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orlinq {

class LocalConn {
 public:
  LocalConn() = default;
  explicit LocalConn(intptr_t handle) : h_(handle) {}
  LocalConn(LocalConn&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  LocalConn& operator=(LocalConn&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = -1;
    }
    return *this;
  }
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;
  ~LocalConn() { close(); }

  bool valid() const { return h_ != -1; }
  // Bytes read into buf; 0 at the end of the stream.
  Result<size_t> read(char* buf, size_t len);
  // The whole of data, in one write call where the system allows it.
  Status writeAll(std::string_view data);
  // Ends the sending direction; the peer then reads the end of the stream.
  void shutdownWrite();
  // Ends both directions, so a thread blocked in read() on this connection
  // returns. Safe to call from another thread while the handle is open.
  void interrupt();
  void close();

 private:
  intptr_t h_ = -1;
};

// Why accept() failed, so the accept loop can tell an ended listener from a
// fault it should wait out.
enum class AcceptFault {
  None,       // accept() succeeded
  Closed,     // close() was called: no further connection will come
  Transient,  // one pending connection went wrong (reset, aborted): try again at once
  Resource,   // the system ran short (descriptors, buffers, memory): try again shortly
  Other,      // anything else; the listener is still open
};

// The kind of fault of a failed accept by the system's error code (errno on
// Linux, a Winsock code on Windows), for a listener that is still open.
AcceptFault acceptFault(int systemError);

// Why connectLocal() failed, by the system's error code its error carries.
enum class ConnectFault {
  NotListening,  // no socket file, or nothing accepts on it
  NoPermission,  // the caller may not open the socket file
  Other,
};
ConnectFault connectFault(int systemError);

// What the accept loop takes connections from: a LocalListener, or in tests
// a source that injects faults.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // The next connection; on failure `fault` (when given) says what kind.
  virtual Result<LocalConn> accept(AcceptFault* fault = nullptr) = 0;
};

// A listening socket. close() may be called from another thread while a
// thread waits in accept(); that accept then fails, and the socket file is
// removed.
class LocalListener : public Acceptor {
 public:
  static Result<std::unique_ptr<LocalListener>> listen(const std::string& path);
  ~LocalListener() override;

  Result<LocalConn> accept(AcceptFault* fault = nullptr) override;
  Status close();
  const std::string& path() const { return path_; }

 private:
  LocalListener(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  intptr_t h_;
  std::string path_;
  std::atomic_flag closed_;
};

Result<LocalConn> connectLocal(const std::string& path);

}  // namespace orlinq
