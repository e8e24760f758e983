#!/usr/bin/env python3
"""HTTP file server for a release folder, on 127.0.0.1 only.

GET and HEAD of /PATH answer the file ROOT/PATH (200 with its length) or 404; folders are
not listed and nothing outside ROOT is served. The request log has one line per request:
"METHOD PATH STATUS LENGTH".
"""

import http.server
import os
import sys
import urllib.parse

# Keep the source tree free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverutil  # noqa: E402


def make_handler(root, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self._answer(send_body=True)

        def do_HEAD(self):
            self._answer(send_body=False)

        def _answer(self, send_body):
            path = urllib.parse.unquote(self.path.split("?", 1)[0])
            parts = [p for p in path.split("/") if p]
            target = os.path.join(root, *parts) if parts else root
            # No "..": a path either names a file below the root or nothing.
            if ".." in parts or not os.path.isfile(target):
                self._status(404, b"not found\n", send_body)
                return
            with open(target, "rb") as f:
                body = f.read()
            self._status(200, body, send_body, "application/octet-stream")

        def _status(self, code, body, send_body, content_type="text/plain"):
            # Logged before the answer goes out, so that a client that has its
            # answer always finds the line.
            log.write("%s %s %d %d" % (self.command, self.path, code, len(body)))
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    return Handler


def main():
    p = serverutil.parser("HTTP file server for a release folder", 0)
    p.add_argument("--root", required=True, help="folder whose files are served")
    args = p.parse_args()
    root = os.path.abspath(args.root)
    if not os.path.isdir(root):
        serverutil.fail("no such folder: " + root)
    server = http.server.ThreadingHTTPServer((serverutil.LOOPBACK, args.port),
                                             make_handler(root, serverutil.RequestLog(args.log)))
    serverutil.announce(server.server_address[1], args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
