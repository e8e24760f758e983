#!/usr/bin/env python3
"""Version server on 127.0.0.1 only: GET /hv3-client-2 answers one serialized Versions
message of UpdateMessage.proto; every other path is 404.

Each --channel NAME:NUMBER:TEXT adds one channel, in the order given. The message classes
are generated from the project's schema with protoc when the server starts.
"""

import http.server
import importlib
import os
import subprocess
import sys
import tempfile

# Keep the source tree free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverutil  # noqa: E402

DEFAULT_PROTO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                             "halvoric_updateserver_client", "UpdateMessage.proto")


def load_messages(proto, out_dir):
    proto = os.path.abspath(proto)
    done = subprocess.run(["protoc", "--python_out=" + out_dir, "-I", os.path.dirname(proto), proto],
                          capture_output=True, text=True)
    if done.returncode != 0:
        serverutil.fail("protoc failed on %s:\n%s" % (proto, done.stderr))
    sys.path.insert(0, out_dir)
    return importlib.import_module(os.path.splitext(os.path.basename(proto))[0] + "_pb2")


def build_answer(messages, license_id, channels):
    versions = messages.Versions()
    versions.licenseAgreementId = license_id
    for spec in channels:
        name, number, text = spec.split(":", 2)
        channel = versions.channels.add()
        channel.name = name
        channel.version_number = int(number)
        channel.version_string = text
    return versions.SerializeToString()


def make_handler(answer, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/hv3-client-2":
                code, body, content_type = 200, answer, "application/octet-stream"
            else:
                code, body, content_type = 404, b"not found\n", "text/plain"
            log.write("GET %s %d %d" % (self.path, code, len(body)))
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    return Handler


def main():
    p = serverutil.parser("Version server answering /hv3-client-2", 0)
    p.add_argument("--channel", action="append", default=[], metavar="NAME:NUMBER:TEXT",
                   help="a channel of the answer (repeatable)")
    p.add_argument("--license", type=int, default=1, help="licenseAgreementId of the answer")
    p.add_argument("--proto", default=DEFAULT_PROTO, help="the message schema")
    args = p.parse_args()
    for spec in args.channel:
        if spec.count(":") < 2 or not spec.split(":")[1].lstrip("-").isdigit():
            serverutil.fail("--channel wants NAME:NUMBER:TEXT, not " + spec)
    with tempfile.TemporaryDirectory() as out_dir:
        answer = build_answer(load_messages(args.proto, out_dir), args.license, args.channel)
    server = http.server.ThreadingHTTPServer(
        (serverutil.LOOPBACK, args.port), make_handler(answer, serverutil.RequestLog(args.log)))
    serverutil.announce(server.server_address[1], args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
