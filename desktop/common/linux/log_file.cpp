// The log file on POSIX: mode 0600, never through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log_file.h"

namespace orlinq {
namespace {

Error errnoError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

class PosixLogStore : public LogStore {
 public:
  explicit PosixLogStore(int fd) : fd_(fd) {}
  ~PosixLogStore() override { ::close(fd_); }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errnoError("stat");
    return uint64_t(st.st_size);
  }
  Result<std::string> readAll() override {
    std::string out;
    char buf[8192];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0) return errnoError("read");
      if (n == 0) return out;
      out.append(buf, size_t(n));
      at += n;
    }
  }
  Status append(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) return errnoError("write");
      bytes.remove_prefix(size_t(n));
    }
    return {};
  }
  Status replace(std::string_view bytes) override {
    if (::ftruncate(fd_, 0) != 0) return errnoError("truncate");
    return append(bytes);  // O_APPEND: written from the start of the emptied file
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<LogStore>> openLogStore(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open");
  // A second name for the file (a hard link planted at the path) would
  // have the service write, and set the mode of, someone else's file.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink > 1) {
    ::close(fd);
    return Error("open: the log file has more than one link");
  }
  ::fchmod(fd, 0600);
  return std::unique_ptr<LogStore>(new PosixLogStore(fd));
}

}  // namespace orlinq
