"""Shared start-up of the loopback test servers: options, the port file, the request log."""

import argparse
import os
import sys
import threading

LOOPBACK = "127.0.0.1"


def parser(description, default_port):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--port", type=int, default=default_port,
                   help="port on 127.0.0.1 (0: any free port; default %(default)s)")
    p.add_argument("--port-file", help="write the bound port here once the server listens")
    p.add_argument("--log", help="append one line per request to this file")
    return p


def announce(port, port_file):
    """Tells the caller the server is up: the port on stdout and, renamed into place
    so that a reader never sees half of it, in the port file."""
    if port_file:
        part = port_file + ".part"
        with open(part, "w") as f:
            f.write("%d\n" % port)
        os.replace(part, port_file)
    print("listening on %s:%d" % (LOOPBACK, port), flush=True)


class RequestLog:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def write(self, line):
        if not self._path:
            return
        with self._lock, open(self._path, "a") as f:
            f.write(line + "\n")


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)
