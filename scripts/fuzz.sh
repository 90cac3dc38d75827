#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds each (default
# 60), built with clang, AddressSanitizer and UndefinedBehaviorSanitizer:
#  - proxy_config_fuzz: the proxy engine's configuration reader and build;
#  - proxy_ws_frame_fuzz: the WebSocket frame reader (whole or split, the
#    same frames) and the upgrade answer reader;
#  - proxy_quic_sniff_fuzz: the QUIC Initial sniffer (a retransmitted
#    datagram names the same server);
#  - proxy_vision_fuzz: Vision's block reader and the XUDP frame reader
#    (whole or split, the same result);
#  - helper_request_fuzz: a request line through the decoder and the service
#    record;
#  - helper_line_reader_fuzz: the control connection's line reader;
#  - awg_set_text_fuzz: the device's set text (a refused text changes nothing);
#  - awg_datagram_fuzz: inbound datagrams on a fake wire;
#  - tun_offload_fuzz: coalescing then splitting gives back the same bytes.
#  - tls13_client_fuzz: the TLS 1.3 client's records and handshake messages.
#  - netstack_packet_fuzz: packets into the userspace stack (options,
#    fragments, lengths that lie) with a far side that answers and closes;
#  - net_journal_fuzz: the journal of host changes read back at start (a
#    list it accepts is written and read back unchanged);
#  - proxy_datapath_fuzz: the host's packets through the stack into the
#    data path's TCP and UDP relays and sniffers, with far streams in the
#    process that echo, stay silent, refuse or send what the input says,
#    under caps and deadlines that bite.
# Each starts from its seed corpus in the tree; what it finds new is kept
# under build/fuzz/corpus/<target>, a crashing input under build/fuzz/
# (crash-*). scripts/test.sh runs them for a few seconds each; run this with a
# larger number to fuzz for long.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}

# target, the folder of its binary under build/fuzz, its seed corpus
targets=(
  "proxy_config_fuzz desktop/proxy/fuzz desktop/proxy/fuzz/corpus"
  "proxy_ws_frame_fuzz desktop/proxy/fuzz desktop/proxy/fuzz/corpus-ws"
  "proxy_quic_sniff_fuzz desktop/proxy/fuzz desktop/proxy/fuzz/corpus-quic"
  "proxy_vision_fuzz desktop/proxy/fuzz desktop/proxy/fuzz/corpus-vision"
  "helper_request_fuzz desktop/helper/fuzz desktop/helper/fuzz/corpus/request"
  "helper_line_reader_fuzz desktop/helper/fuzz desktop/helper/fuzz/corpus/line_reader"
  "awg_set_text_fuzz desktop/awg/fuzz desktop/awg/fuzz/corpus/set_text"
  "awg_datagram_fuzz desktop/awg/fuzz desktop/awg/fuzz/corpus/datagrams"
  "tun_offload_fuzz desktop/tun/fuzz desktop/tun/fuzz/corpus"
  "tls13_client_fuzz desktop/tls13/fuzz desktop/tls13/fuzz/corpus"
  "netstack_packet_fuzz desktop/netstack/fuzz desktop/netstack/fuzz/corpus"
  "net_journal_fuzz desktop/net/fuzz desktop/net/fuzz/corpus"
  "proxy_datapath_fuzz desktop/proxy/fuzz desktop/proxy/fuzz/corpus-datapath"
)

names=()
for t in "${targets[@]}"; do
  read -r name _ _ <<<"$t"
  names+=("$name")
done

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORLINQ_TESTS=OFF -DORLINQ_BENCHMARKS=OFF >/dev/null
cmake --build build/fuzz -j2 --target "${names[@]}"

cd build/fuzz
for t in "${targets[@]}"; do
  read -r name dir seeds <<<"$t"
  echo "== $name for ${seconds}s"
  mkdir -p "corpus/$name"
  UBSAN_OPTIONS=print_stacktrace=1 "./$dir/$name" \
    -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "corpus/$name" "$root/$seeds" 2>&1 |
    grep -E '^(stat::number_of_executed_units|#[0-9]+ +DONE)|ERROR|SUMMARY' || true
  # libFuzzer's own exit status is lost in the pipe; a finding leaves a file.
  if compgen -G "crash-*" >/dev/null || compgen -G "leak-*" >/dev/null ||
     compgen -G "timeout-*" >/dev/null || compgen -G "oom-*" >/dev/null; then
    echo "$name found a failing input: $(ls crash-* leak-* timeout-* oom-* 2>/dev/null)"
    exit 1
  fi
done
