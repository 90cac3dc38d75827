// Certificates for the TLS tests, made with the openssl command in `dir`:
// ca.pem (the CA the engine is told to trust), and server certificates
// with their keys: good (for vless.test), wrongname (for other.test),
// expired (vless.test, valid only in 2020) and unknownca (vless.test, from
// another CA). Each as NAME.pem and NAME.key.
#pragma once

#include <string>

#include "testutil/process.h"

namespace orlinq::proxy::testutil {

// Empty on success, else what failed.
inline std::string makeTestPki(const std::string& dir) {
  auto run = [](const std::string& cmd) { return ::orlinq::testutil::sh(cmd); };
  const std::string d = dir + "/pki";
  auto ca = [&](const std::string& name) {
    return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" +
           name + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem";
  };
  auto cert = [&](const std::string& name, const std::string& host, const std::string& issuer,
                  const std::string& dates) {
    return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + host +
           " -addext subjectAltName=DNS:" + host + " -keyout " + dir + "/" + name + ".key -out " + d + "/" +
           name + ".csr && openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/" + issuer +
           ".pem -keyfile " + d + "/" + issuer + ".key " + dates + " -in " + d + "/" + name + ".csr -out " +
           dir + "/" + name + ".pem";
  };
  const std::string steps[] = {
      "mkdir -p " + d + " && : > " + d + "/index.txt && echo 1000 > " + d + "/serial",
      "printf '[ca]\\ndefault_ca = d\\n[d]\\ndatabase = " + d + "/index.txt\\nnew_certs_dir = " + d +
          "\\nserial = " + d + "/serial\\ndefault_md = sha256\\npolicy = p\\ncopy_extensions = copy\\n"
          "unique_subject = no\\n[p]\\ncommonName = supplied\\n' > " + d + "/ca.cnf",
      ca("ca"),
      ca("otherca"),
      cert("good", "vless.test", "ca", "-days 30"),
      cert("wrongname", "other.test", "ca", "-days 30"),
      cert("expired", "vless.test", "ca", "-startdate 20200101000000Z -enddate 20200201000000Z"),
      cert("unknownca", "vless.test", "otherca", "-days 30"),
      "cp " + d + "/ca.pem " + dir + "/ca.pem",
  };
  for (const auto& step : steps) {
    auto r = run("(" + step + ")");
    if (r.status != 0) return step + ": " + r.text;
  }
  return "";
}

}  // namespace orlinq::proxy::testutil
