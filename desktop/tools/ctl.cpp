// orlinq-ctl: a small client for the helper's control socket. Sends one
// command and prints the helper's response line.
//
//   orlinq-ctl SOCKET status
//   orlinq-ctl SOCKET down
//   orlinq-ctl SOCKET up FILE     (FILE holds the JSON request for "up")
//   orlinq-ctl SOCKET watch       (the rates once a second, until Ctrl-C)
//
// On a terminal "status" is printed in words; to a pipe or a file every
// command prints the response line as it came.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/local_socket.h"
#include "tools/status_text.h"
#include "tools/terminal.h"

namespace {

using orlinq::LocalConn;
using orlinq::Result;

int usage() {
  std::cerr << "usage: orlinq-ctl SOCKET status|down|watch\n"
               "       orlinq-ctl SOCKET up REQUEST.json\n";
  return 2;
}

// The connection, or why there is none in words that point at the likely
// cause; the error it wraps names the socket.
Result<LocalConn> connect(const std::string& socket) {
  auto conn = orlinq::connectLocal(socket);
  if (conn) return conn;
  switch (orlinq::connectFault(conn.error().code())) {
    case orlinq::ConnectFault::NotListening:
      return conn.error().wrap("cannot reach the helper (is it running, and is this its socket?)");
    case orlinq::ConnectFault::NoPermission:
      return conn.error().wrap("no permission to open the helper's socket (try as an administrator)");
    case orlinq::ConnectFault::Other:
      break;
  }
  return conn.error().wrap("cannot reach the helper");
}

// Sends one request line and reads the response line (line feed included).
Result<std::string> ask(LocalConn& conn, const std::string& request) {
  if (auto w = conn.writeAll(request + "\n"); !w) return w.error();
  std::string response;
  char buf[4096];
  while (response.find('\n') == std::string::npos) {
    auto n = conn.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    response.append(buf, *n);
  }
  if (response.find('\n') == std::string::npos)
    return orlinq::Error("the helper closed the connection without an answer");
  return response.substr(0, response.find('\n') + 1);
}

// One "status" a second on one connection, each line the rates since the
// one before. Runs until the helper goes away or the user stops it.
int watch(LocalConn& conn) {
  using Clock = std::chrono::steady_clock;
  std::optional<orlinq::ctl::Status> last;
  auto lastAt = Clock::now();
  for (;;) {
    auto line = ask(conn, R"({"cmd":"status"})");
    if (!line) {
      std::cerr << "orlinq-ctl: " << line.error().text() << "\n";
      return 1;
    }
    const auto at = Clock::now();
    auto status = orlinq::ctl::readStatus(*line);
    if (!status) {
      std::cerr << "orlinq-ctl: " << status.error().text() << "\n";
      return 1;
    }
    if (last) {
      const double seconds = std::chrono::duration<double>(at - lastAt).count();
      std::cout << orlinq::ctl::rateText(*last, *status, seconds) << std::endl;
    } else {
      std::cout << orlinq::ctl::statusText(*status) << std::endl;
    }
    last = *status;
    lastAt = at;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string socket = argv[1], cmd = argv[2];
  std::string request;
  if ((cmd == "status" || cmd == "down" || cmd == "watch") && argc == 3) {
    request = "{\"cmd\":\"" + std::string(cmd == "watch" ? "status" : cmd) + "\"}";
  } else if (cmd == "up" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::cerr << "orlinq-ctl: cannot read " << argv[3] << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    request = ss.str();
    // A request travels as one line. JSON strings hold no raw line breaks,
    // so breaks in a pretty-printed file are whitespace between tokens.
    for (char& c : request)
      if (c == '\n' || c == '\r') c = ' ';
  } else {
    return usage();
  }

  auto conn = connect(socket);
  if (!conn) {
    std::cerr << "orlinq-ctl: " << conn.error().text() << "\n";
    return 1;
  }
  if (cmd == "watch") return watch(*conn);
  auto response = ask(*conn, request);
  if (!response) {
    std::cerr << "orlinq-ctl: " << response.error().text() << "\n";
    return 1;
  }
  const bool ok = response->rfind("{\"ok\":true", 0) == 0;
  if (cmd == "status" && orlinq::ctl::stdoutIsTerminal()) {
    auto status = orlinq::ctl::readStatus(*response);
    if (status) std::cout << orlinq::ctl::statusText(*status) << "\n";
    else std::cerr << "orlinq-ctl: " << status.error().text() << "\n";
    return status ? 0 : 1;
  }
  std::fwrite(response->data(), 1, response->size(), stdout);
  return ok ? 0 : 1;
}
