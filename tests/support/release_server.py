#!/usr/bin/env python3
"""A release server for tests: serves the files of one folder on 127.0.0.1.

Prints "listening on <port>" once ready, then one line "GET <path> <user-agent>"
per request. A path that does not exist answers "404 Not Found"; any path under
/hang/ sends its headers and then holds the connection without a body.
With --cert and --key it speaks HTTPS.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def do_GET(self):
        # The path as sent: the handler collapses a leading double slash.
        sent = self.requestline.split(' ')[1]
        print(f"GET {sent} {self.headers.get('User-Agent', '')}", flush=True)
        if self.path.startswith("/hang/"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(120)
            return
        path = os.path.join(self.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
