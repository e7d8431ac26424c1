#!/usr/bin/env python3
"""Statistics endpoint of the end-to-end test: an HTTP server on 127.0.0.1.

Every request is logged as one line "METHOD PATH HOST" to --log as soon as it
arrives; the answer (200, "ok") is held until the --release file exists, at
most --hold seconds, after which "hold-timeout" is logged and it answers
anyway. Prints "listening PORT" once bound.
"""
import argparse
import http.server
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--release", required=True)
    ap.add_argument("--hold", type=float, default=30.0)
    args = ap.parse_args()

    def log(line):
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def handle_any(self):
            log("%s %s %s" % (self.command, self.path, self.headers.get("Host", "")))
            deadline = time.monotonic() + args.hold
            while not os.path.exists(args.release):
                if time.monotonic() > deadline:
                    log("hold-timeout")
                    break
                time.sleep(0.02)
            body = b"ok"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        do_GET = handle_any
        do_POST = handle_any
        do_HEAD = handle_any

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("listening %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
