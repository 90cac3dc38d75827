#!/usr/bin/env python3
"""What Debian's chromium sends for a navigation, on loopback alone.

Run in a network namespace of its own (unshare -n): brings loopback up,
serves HTTPS (HTTP/1.1 only, a certificate made here) for "vless.test" on
127.0.0.1:443, points headless chromium at
https://vless.test/spider?from=engine and prints the request it received.

  chromium_navigation.py DIR
"""
import os
import socket
import ssl
import subprocess
import sys


def main():
    work = sys.argv[1]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    cert, key = os.path.join(work, "nav.pem"), os.path.join(work, "nav.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=vless.test", "-addext",
                    "subjectAltName=DNS:vless.test", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 443))
    listener.listen(8)
    listener.settimeout(60)
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
         "--no-first-run", "--disable-background-networking", "--lang=en-US",
         "--user-data-dir=" + os.path.join(work, "profile"),
         "--host-resolver-rules=MAP vless.test 127.0.0.1", "--dump-dom",
         "https://vless.test/spider?from=engine"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            connection, _ = listener.accept()
            try:
                tls = context.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError):
                continue  # a probe that did not finish its handshake
            request = b""
            while b"\r\n\r\n" not in request:
                data = tls.recv(65536)
                if not data:
                    break
                request += data
            if not request.startswith(b"GET /spider"):
                tls.close()
                continue
            body = b"<html><body>ok</body></html>"
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                        % len(body) + body)
            tls.close()
            sys.stdout.write(request.decode("latin-1"))
            return 0
    finally:
        browser.kill()
        browser.wait()


if __name__ == "__main__":
    sys.exit(main())
