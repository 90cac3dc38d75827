#include "testutil/debian13_tree.h"

#include <unistd.h>

#include <cstdlib>

namespace orlinq::testutil {

namespace {

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

Debian13Tree::Debian13Tree() {
  const char* env = std::getenv("ORLINQ_DEBIAN13_TREE");
  root_ = env && *env ? env : ORLINQ_DEBIAN13_TREE_DEFAULT;
}

bool Debian13Tree::present() const {
  return ::access(path("/lib64/ld-linux-x86-64.so.2").c_str(), X_OK) == 0 &&
         ::access(path("/usr/bin/openssl").c_str(), X_OK) == 0 &&
         ::access(path("/usr/sbin/nginx").c_str(), X_OK) == 0;
}

std::string Debian13Tree::missing() const {
  return "no Debian 13 tree at " + root_ + " (scripts/debian13-tree.sh makes it; scripts/test.sh runs it)";
}

std::vector<std::string> Debian13Tree::command(const std::string& program,
                                               const std::vector<std::string>& args) const {
  // OpenSSL's configuration and providers from the tree, not from this
  // machine's older OpenSSL.
  std::vector<std::string> argv = {
      "env",
      "OPENSSL_CONF=" + path("/etc/ssl/openssl.cnf"),
      "OPENSSL_MODULES=" + path("/usr/lib/x86_64-linux-gnu/ossl-modules"),
      path("/lib64/ld-linux-x86-64.so.2"),
      "--library-path",
      path("/usr/lib/x86_64-linux-gnu") + ":" + path("/lib/x86_64-linux-gnu"),
      path(program),
  };
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Debian13Tree::shellCommand(const std::string& program, const std::vector<std::string>& args) const {
  std::string line;
  for (const std::string& w : command(program, args)) line += (line.empty() ? "" : " ") + quoted(w);
  return line;
}

}  // namespace orlinq::testutil
