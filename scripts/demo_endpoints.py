#!/usr/bin/python3
"""Local endpoints for the demo's checks, on 127.0.0.1.

  demo_endpoints.py HTTP_PORT HTTPS_PORT CERT KEY

/ok answers 200 "ok", /fail 503, /flap is down for 30 s, then up for 30 s,
and so on; /big answers 200 with a 2000-byte body (the soak's log volume). The HTTPS port serves the same paths with CERT (the demo makes one
that expires within the certificate warning period). Ends on SIGINT/SIGTERM.
"""
import http.server
import signal
import ssl
import sys
import threading
import time

START = time.monotonic()
FLAP_SECONDS = 30


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/ok":
            self.answer(200, b"ok")
        elif path == "/big":
            self.answer(200, b"b" * 2000)
        elif path == "/fail":
            self.answer(503, b"down")
        elif path == "/flap":
            up = int((time.monotonic() - START) // FLAP_SECONDS) % 2 == 1
            self.answer(200 if up else 503, b"ok" if up else b"down")
        else:
            self.answer(404, b"not found")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):  # quiet: the agent's log tells the story
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    http_port, https_port, cert, key = sys.argv[1:5]
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", int(http_port)), Handler)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", int(https_port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    serve(plain)
    serve(secure)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()


if __name__ == "__main__":
    main()
