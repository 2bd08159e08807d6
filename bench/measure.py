"""Runs one command under GNU time and appends one line to OUT: wall
seconds and peak resident KiB (GNU time's %e and %M: the largest single
process), then the peak anonymous KiB and peak file-backed KiB of the
command's whole process tree.

    python3 bench/measure.py OUT COMMAND ARGS...

The kernel keeps no peak of anonymous memory apart from file-backed pages,
so both are sampled from /proc/PID/status (RssAnon, RssFile) of the command
and its descendants every millisecond; a peak shorter than that can be
missed.  Output of the command goes to /dev/null; a failure is reported on
standard error and exits 1."""

import os
import subprocess
import sys
import tempfile
import threading
import time


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def sample(pid):
    anon = file_backed = 0
    for p in descendants(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        anon += int(line.split()[1])
                    elif line.startswith("RssFile:"):
                        file_backed += int(line.split()[1])
        except OSError:
            pass
    return anon, file_backed


def main():
    out, command = sys.argv[1], sys.argv[2:]
    peak = [0, 0]
    done = threading.Event()
    errors = tempfile.TemporaryFile()
    timing = tempfile.NamedTemporaryFile(mode="r")
    child = subprocess.Popen(["/usr/bin/time", "-f", "%e %M", "-o", timing.name, *command],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)

    def poll():
        while not done.is_set():
            anon, file_backed = sample(child.pid)
            peak[0] = max(peak[0], anon)
            peak[1] = max(peak[1], file_backed)
            time.sleep(0.001)

    sampler = threading.Thread(target=poll)
    sampler.start()
    status = child.wait()
    done.set()
    sampler.join()
    errors.seek(0)
    err = errors.read().decode(errors="replace")
    if status != 0:
        sys.stderr.write("measure: exit code %d: %s\n%s" % (status, " ".join(command), err[-2000:]))
        sys.exit(1)
    wall, rss = timing.read().split()[-2:]
    with open(out, "a") as f:
        f.write("%s %s %d %d\n" % (wall, rss, peak[0], peak[1]))


main()
