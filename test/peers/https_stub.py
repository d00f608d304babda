#!/usr/bin/python3
"""A scripted HTTPS server on loopback for client tests.

    https_stub.py --cert C --key K --routes ROUTES_JSON

ROUTES_JSON maps a path to an answer:
    {"status": 200, "reason": "OK", "body": "...", "headers": {"Location": "/x"},
     "fail_first": 2, "delay": 0.5}
"fail_first": the first N requests to the path get 500 Internal Server Error.
"sequence": a list of such answers, one for each request to the path in turn (the last one repeats).
"endless": the answer's body (chunked, no length) is "body" repeated without end, until the client leaves.
"{BASE}" in a body or header value stands for the stub's own
"https://127.0.0.1:<port>". "/loop/<n>" always redirects to "/loop/<n+1>". "GET /__requests" answers the
list of requests seen so far as JSON ([method, path, {header: value}]).
Prints "PORT <n>" once listening."""

import argparse
import http.server
import json
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", default="{}")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    routes = json.loads(args.routes)
    seen = []
    hits = {}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, body, reason=None, headers=None):
            base = f"https://127.0.0.1:{self.server.server_address[1]}"
            data = body.replace("{BASE}", base).encode()
            headers = {k: v.replace("{BASE}", base) for k, v in (headers or {}).items()}
            self.send_response(status, reason)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def stream_endless(self, route):
            self.send_response(route.get("status", 200), route.get("reason"))
            for k, v in (route.get("headers") or {}).items():
                self.send_header(k, v)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = (route.get("body") or " ").encode() * 1024
            chunk = f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
            try:
                while True:
                    self.wfile.write(chunk)
            except (OSError, ssl.SSLError):
                self.close_connection = True

        def handle_any(self):
            path = self.path
            if path == "/__requests":
                with lock:
                    body = json.dumps(seen)
                return self.answer(200, body, headers={"Content-Type": "application/json"})
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            with lock:
                seen.append([self.command, path, dict(self.headers.items())])
                hits[path] = hits.get(path, 0) + 1
                count = hits[path]
            if path.startswith("/loop/"):
                n = int(path.split("/")[2])
                return self.answer(302, "", headers={"Location": f"/loop/{n + 1}"})
            route = routes.get(path)
            if route is None:
                return self.answer(404, "404 page not found\n")
            if route.get("sequence"):
                route = route["sequence"][min(count, len(route["sequence"])) - 1]
            if route.get("delay"):
                time.sleep(route["delay"])
            if count <= route.get("fail_first", 0):
                return self.answer(500, "try again\n")
            if route.get("endless"):
                return self.stream_endless(route)
            self.answer(route.get("status", 200), route.get("body", ""), route.get("reason"), route.get("headers"))

        do_GET = do_POST = do_PUT = handle_any

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
