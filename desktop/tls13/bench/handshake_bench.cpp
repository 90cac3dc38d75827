// Handshakes of our TLS client against OpenSSL's own server over memory, per
// key-share group the server picks: X25519, and the hybrid X25519MLKEM768
// that a current server picks when the hello offers it first. "client" is
// the time spent in our client alone (hello, key shares, ServerHello,
// certificate check, Finished); "whole" adds the server's part.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tls13/client.h"
#include "tls13/tests/test_server.h"

namespace orlinq::tls13 {
namespace {

using testing::KeyKind;
using testing::Pki;
using testing::Server;
using testing::ServerOptions;

using Clock = std::chrono::steady_clock;

void handshakes(benchmark::State& state, const char* groups, bool clientOnly) {
  static Pki pki = Pki::make(KeyKind::EcdsaP256, "server.test");
  ServerOptions so;
  so.groups = groups;
  so.key = pki.leafKey.get();
  so.cert = pki.leaf.get();
  for (auto _ : state) {
    Server server(so);
    double clientSeconds = 0;
    auto timed = [&](auto&& f) {
      auto t0 = Clock::now();
      auto r = f();
      clientSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
      return r;
    };
    const auto whole0 = Clock::now();
    auto client = timed([&] {
      ClientOptions o;
      o.serverName = "server.test";
      o.checkCertificate = storeCheck(pki.store.get(), "server.test");
      return Client::start(std::move(o));
    });
    if (!client) state.SkipWithError("client did not start");
    // Bytes go back and forth until both are done.
    for (int round = 0; round < 8 && !(*client)->connected(); ++round) {
      server.feed(timed([&] { return (*client)->takeOutput(); }));
      server.step();
      Bytes answer = server.take();
      if (answer.empty()) continue;
      if (auto st = timed([&] { return (*client)->feed(answer); }); !st) {
        state.SkipWithError(st.error().text().c_str());
        break;
      }
    }
    server.feed((*client)->takeOutput());
    server.step();
    if (!(*client)->connected() || !server.done()) state.SkipWithError("no handshake");
    const double whole = std::chrono::duration<double>(Clock::now() - whole0).count();
    state.SetIterationTime(clientOnly ? clientSeconds : whole);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(handshakes, x25519_client, "X25519", true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(handshakes, hybrid_client, "X25519MLKEM768", true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(handshakes, x25519_whole, "X25519", false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(handshakes, hybrid_whole, "X25519MLKEM768", false)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orlinq::tls13

BENCHMARK_MAIN();
