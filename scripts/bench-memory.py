#!/usr/bin/env python3
"""Resident memory of the Linux helper under many large request lines.

Starts the helper in the foreground with its data folder in a fresh
directory, connects 100 clients that each send one line of 16 MiB (an "up"
whose range list is all empty texts, the costliest line to decode), waits
for every answer, and prints the helper's peak resident memory (VmHWM) and
its resident memory once all clients have gone.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = int(os.environ.get("CLIENTS", "100"))
LINE_BYTES = 16 * 1024 * 1024 - 1  # the longest line, with its line feed


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def big_line():
    head = b'{"cmd":"up","engine":"none","local":{"v4":['
    tail = b'""]}}'
    n = (LINE_BYTES - len(head) - len(tail)) // 3
    body = b'"",' * n
    line = head + body + tail
    return line + b" " * (LINE_BYTES - len(line)) + b"\n"


def main():
    helper = sys.argv[1]
    tmp = tempfile.mkdtemp()
    env = dict(os.environ, ProgramData=tmp)
    proc = subprocess.Popen([helper], env=env, stderr=subprocess.DEVNULL)
    sock = os.path.join(tmp, "Orlinq", "helper.sock")
    try:
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        line = big_line()
        answers = []
        lock = threading.Lock()

        def client():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock)
            s.sendall(line)
            got = b""
            while not got.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            with lock:
                answers.append(got)
            s.close()

        start = time.monotonic()
        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        peak = status_kb(proc.pid, "VmHWM")
        time.sleep(1)
        after = status_kb(proc.pid, "VmRSS")
        good = sum(1 for a in answers if b'"error":"too many local ranges"' in a)
        print(f"{CLIENTS} clients x 16 MiB lines: {good} answered in {took:.1f} s")
        print(f"helper peak resident memory: {peak / 1024:.1f} MiB (goal: under 64 MiB)")
        print(f"helper resident memory after they left: {after / 1024:.1f} MiB (goal: under 8 MiB)")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
