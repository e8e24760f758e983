#!/usr/bin/env python3
"""Runs a program and waits for every process it starts, detached ones included.

This process becomes a child subreaper, so a program that a descendant starts detached (as the
updater starts its next step and the client's start script) is handed to it when its parent
ends, and is waited for. One line per ended process goes to stdout, in the order they end:
"NAME exited with CODE" (NAME: its command line as last seen, else its short process name). The exit
status is 0 when every process exited with 0, else 1. Processes still running after --timeout
seconds are killed by their process id and count as failed, and so are processes handed
over after that.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children_of(pid):
    """Process ids whose parent is pid, with their command lines."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            # The command name in parentheses may hold blanks; the parent id follows it.
            if int(stat.rsplit(")", 1)[1].split()[1]) != pid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError, ValueError):
            continue
        found[int(entry)] = cmdline
    return found


def short_name(pid):
    """The kernel's short name of a process that has ended but is not yet waited for."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return str(pid)


def main():
    p = argparse.ArgumentParser(description="Runs COMMAND and waits for all it starts.")
    p.add_argument("--timeout", type=float, default=120.0)
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no command")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("runtree: cannot become a subreaper", file=sys.stderr)
        return 1

    first = subprocess.Popen(command)
    names = {first.pid: " ".join(command)}
    deadline = time.monotonic() + args.timeout
    failed = False
    killed = set()
    while True:
        names.update({pid: name for pid, name in children_of(os.getpid()).items() if name})
        try:
            # Looked at before it is waited for, while its short name is still there.
            ended = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            break
        if ended is None:
            # Past the time limit every child is killed, also one handed over only when the
            # parent that started it died.
            if time.monotonic() > deadline:
                for child in children_of(os.getpid()):
                    if child not in killed:
                        print("runtree: %s still running, killed" % names.get(child, child),
                              flush=True)
                        os.kill(child, signal.SIGKILL)
                        killed.add(child)
                failed = True
            time.sleep(0.02)
            continue
        pid = ended.si_pid
        if pid not in names:
            names[pid] = short_name(pid)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print("%s exited with %d" % (names.get(pid, pid), code), flush=True)
        failed = failed or code != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
