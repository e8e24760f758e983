#!/usr/bin/env python3
"""UDP banner server on 127.0.0.1 only (port 2009 unless told otherwise).

Every datagram of exactly the two bytes 01 01 is answered, to its sender, with
IMAGE_URL + "," + CLICK_URL; other datagrams get no answer. The request log has one
line per datagram: "request from ADDRESS:PORT" or "ignored from ADDRESS:PORT".
"""

import os
import socket
import sys

# Keep the source tree free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverutil  # noqa: E402

REQUEST = b"\x01\x01"


def main():
    p = serverutil.parser("UDP banner server", 2009)
    p.add_argument("--image-url", required=True, help="URL of the banner picture")
    p.add_argument("--click-url", required=True, help="URL a click on the banner opens")
    args = p.parse_args()
    reply = (args.image_url + "," + args.click_url).encode("latin-1")
    log = serverutil.RequestLog(args.log)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((serverutil.LOOPBACK, args.port))
    serverutil.announce(sock.getsockname()[1], args.port_file)
    while True:
        data, sender = sock.recvfrom(2048)
        if data == REQUEST:
            log.write("request from %s:%d" % sender)
            sock.sendto(reply, sender)
        else:
            log.write("ignored from %s:%d" % sender)


if __name__ == "__main__":
    main()
