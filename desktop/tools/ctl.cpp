// orlinq-ctl: a small client for the helper's control socket. Sends one
// command and prints the helper's response line.
//
//   orlinq-ctl SOCKET status
//   orlinq-ctl SOCKET down
//   orlinq-ctl SOCKET up FILE     (FILE holds the JSON request for "up")
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/local_socket.h"

namespace {

int usage() {
  std::cerr << "usage: orlinq-ctl SOCKET status|down\n"
               "       orlinq-ctl SOCKET up REQUEST.json\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string socket = argv[1], cmd = argv[2];
  std::string request;
  if (cmd == "status" || cmd == "down") {
    request = "{\"cmd\":\"" + cmd + "\"}";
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

  auto conn = orlinq::connectLocal(socket);
  if (!conn) {
    std::cerr << "orlinq-ctl: " << conn.error().text() << "\n";
    return 1;
  }
  if (auto w = conn->writeAll(request + "\n"); !w) {
    std::cerr << "orlinq-ctl: " << w.error().text() << "\n";
    return 1;
  }
  std::string response;
  char buf[4096];
  while (response.find('\n') == std::string::npos) {
    auto n = conn->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    response.append(buf, *n);
  }
  if (response.empty()) {
    std::cerr << "orlinq-ctl: the helper closed the connection without an answer\n";
    return 1;
  }
  std::fwrite(response.data(), 1, response.size(), stdout);
  return response.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
}
