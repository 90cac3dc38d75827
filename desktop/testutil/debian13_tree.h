// Programs from the Debian 13 tree that scripts/debian13-tree.sh makes
// (OpenSSL 3.5's command line, nginx with its stream module): TLS peers of
// current stacks. They run through the tree's own dynamic loader with the
// tree's library path, so nothing is mounted and no chroot is needed; their
// files (certificates, configurations) may lie anywhere.
#pragma once

#include <string>
#include <vector>

namespace orlinq::testutil {

class Debian13Tree {
 public:
  // The tree at $ORLINQ_DEBIAN13_TREE, else where the script puts it.
  Debian13Tree();

  // Whether the tree is there; missing() says what to run when not.
  bool present() const;
  std::string missing() const;
  const std::string& root() const { return root_; }
  // Any path inside the tree.
  std::string path(const std::string& inTree) const { return root_ + inTree; }

  // The argv that runs `program` (its path inside the tree, such as
  // "/usr/bin/openssl") with `args`: env, the loader, its library path.
  std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) const;
  // The same as one shell command line, each word quoted.
  std::string shellCommand(const std::string& program, const std::vector<std::string>& args) const;

 private:
  std::string root_;
};

}  // namespace orlinq::testutil
