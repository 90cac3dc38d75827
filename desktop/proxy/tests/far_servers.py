#!/usr/bin/env python3
"""Test targets behind the far end of the namespace tests.

TCP 8080 (IPv4 and IPv6): HTTP "GET /whoami" answers the client's address;
"GET /blob?n=N" answers N bytes of a fixed pattern; any POST answers "got N
SHA256" for its body.
TCP 9000: reads to end of stream, answers "got N", then closes (half-close).
TCP 9002: speaks first, as SMTP or SSH do: sends "220 far.test ready" and
then answers one line L with "250 L".
TCP 9003: answers each line N with N bytes of the pattern, the connection
kept open for the next line.
UDP 53 on each IPv4 address given as an argument: answers any DNS query
for an A record with the querier's address; "--udp443 ADDR" answers the
same on UDP 443 of ADDR.
"--tls CERT KEY": HTTPS (TLS 1.3 only) on TCP 8443 with the same answers.
"""
import hashlib
import http.server
import socket
import socketserver
import ssl
import sys
import threading


def pattern(n):
    block = bytes(range(256)) * 256
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
    return bytes(out)


class Http(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        answer = b"got %d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def do_GET(self):
        host = self.client_address[0]
        if host.startswith("::ffff:"):
            host = host[7:]
        if self.path == "/whoami":
            body = host.encode()
        elif self.path.startswith("/blob?n="):
            body = pattern(int(self.path[8:]))
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        view = memoryview(body)
        for i in range(0, len(body), 1 << 16):
            self.wfile.write(view[i : i + (1 << 16)])


class DualStack(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class HalfClose(socketserver.BaseRequestHandler):
    def handle(self):
        n = 0
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            n += len(data)
        self.request.sendall(b"got %d" % n)


class Digest(socketserver.StreamRequestHandler):
    # A length on a line, then that many bytes; answers their SHA-256 in hex.
    # Needs no half-close, so it works through a VLESS server too.
    def handle(self):
        n = int(self.rfile.readline())
        digest = hashlib.sha256()
        while n > 0:
            data = self.rfile.read1(min(n, 1 << 16))
            if not data:
                return
            digest.update(data)
            n -= len(data)
        self.wfile.write(digest.hexdigest().encode())


class Banner(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"220 far.test ready\r\n")
        self.wfile.flush()
        line = self.rfile.readline().rstrip(b"\r\n")
        self.wfile.write(b"250 " + line + b"\r\n")


class Answers(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            self.wfile.write(pattern(int(line)))
            self.wfile.flush()


class HalfCloseServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def dns(address, port=53):
    # Bound to one address, so answers leave from the address asked.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    while True:
        q, peer = s.recvfrom(2048)
        if len(q) < 12:
            continue
        # Header: same ID, response, recursion available, one answer.
        end = 12
        while q[end] != 0:
            end += q[end] + 1
        question = q[12 : end + 5]
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(peer[0])
        header = q[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"
        s.sendto(header + question + answer, peer)


def main():
    args = sys.argv[1:]
    while args:
        if args[0] == "--tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_3
            context.load_cert_chain(args[1], args[2])
            https = DualStack(("::", 8443), Http)
            https.socket = context.wrap_socket(https.socket, server_side=True)
            threading.Thread(target=https.serve_forever, daemon=True).start()
            args = args[3:]
        elif args[0] == "--udp443":
            threading.Thread(target=dns, args=(args[1], 443), daemon=True).start()
            args = args[2:]
        else:
            threading.Thread(target=dns, args=(args[0],), daemon=True).start()
            args = args[1:]
    threading.Thread(target=HalfCloseServer(("::", 9000), HalfClose).serve_forever, daemon=True).start()
    threading.Thread(target=HalfCloseServer(("::", 9001), Digest).serve_forever, daemon=True).start()
    threading.Thread(target=HalfCloseServer(("::", 9002), Banner).serve_forever, daemon=True).start()
    threading.Thread(target=HalfCloseServer(("::", 9003), Answers).serve_forever, daemon=True).start()
    print("serving", flush=True)
    DualStack(("::", 8080), Http).serve_forever()


if __name__ == "__main__":
    sys.exit(main())
