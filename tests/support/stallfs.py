#!/usr/bin/env python3
"""A network share whose server stops answering, for the tests: a file system of one file, "f",
spoken over /dev/fuse directly. While the file STALL exists, it answers no request for a file's
attributes, as a share whose server went away; anything that asks for them waits.

    stallfs.py MOUNTPOINT STALL

Prints "mounted" once it is. Run it as root in a mount namespace of its own (unshare -m).
"""

import ctypes
import errno
import os
import struct
import sys

OP_LOOKUP, OP_FORGET, OP_GETATTR, OP_OPEN, OP_RELEASE, OP_FLUSH = 1, 2, 3, 14, 18, 25
OP_INIT, OP_OPENDIR, OP_RELEASEDIR, OP_ACCESS, OP_INTERRUPT, OP_DESTROY = 26, 27, 29, 34, 36, 38
OP_BATCH_FORGET = 42


def main():
    mountpoint, stall = sys.argv[1], sys.argv[2]
    libc = ctypes.CDLL(None, use_errno=True)
    fuse = os.open("/dev/fuse", os.O_RDWR)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fuse
    if libc.mount(b"stallfs", mountpoint.encode(), b"fuse.stallfs", 0, options.encode()) != 0:
        sys.exit("mount: " + os.strerror(ctypes.get_errno()))

    def attributes(node):
        mode = 0o40755 if node == 1 else 0o100666
        return struct.pack("<QQQQQQIIIIIIIIII", node, 0 if node == 1 else 5, 0, 0, 0, 0, 0, 0,
                           0, mode, 2 if node == 1 else 1, 0, 0, 0, 4096, 0)

    def reply(unique, error=0, body=b""):
        os.write(fuse, struct.pack("<IiQ", 16 + len(body), -error, unique) + body)

    print("mounted", flush=True)
    while True:
        try:
            request = os.read(fuse, 1 << 20)
        except OSError as e:
            if e.errno == errno.ENODEV:
                return
            raise
        _, op, unique, node = struct.unpack("<IIQQ", request[:24])
        argument = request[40:]
        if op == OP_INIT:
            reply(unique, 0, struct.pack("<IIIIHHIIHHI7I", 7, 31, 0, 0, 16, 12, 65536, 1, 0, 0, 0,
                                         *[0] * 7))
        elif op == OP_GETATTR:
            if not os.path.exists(stall):
                reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attributes(node))
        elif op == OP_LOOKUP:
            if node == 1 and argument.split(b"\0")[0] == b"f":
                reply(unique, 0, struct.pack("<QQQQII", 2, 0, 0, 0, 0, 0) + attributes(2))
            else:
                reply(unique, errno.ENOENT)
        elif op in (OP_OPEN, OP_OPENDIR):
            reply(unique, 0, struct.pack("<QII", 0, 0, 0))
        elif op in (OP_RELEASE, OP_FLUSH, OP_RELEASEDIR, OP_ACCESS):
            reply(unique, 0)
        elif op in (OP_FORGET, OP_BATCH_FORGET, OP_INTERRUPT):
            pass
        elif op == OP_DESTROY:
            reply(unique, 0)
            return
        else:
            reply(unique, errno.ENOSYS)


if __name__ == "__main__":
    main()
