"""Hostile payloads of the table-amplification kind: each one is handled
(extracted or refused) by the shipped stub within generous bounds of time
and memory, whatever the thread count, and `arcpack verify` gives the same
verdict.  The bounds only catch runaway cost (the work is linear in the
tables); HOSTILE_FIGURES=1 prints each run's time and peak memory.

Environment:
  ARCPACK         the arcpack program (its default stub is the shipped one)
  E2E_SCRATCH     a folder for scratch trees (default: the system temp)
"""

import os
import resource
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402

ARCPACK = os.environ.get("ARCPACK", "arcpack")
# Far above what any of these payloads needs (a few tens of MiB, well under
# a second); only a cost that grows faster than the tables trips them.
MEMORY_BOUND = 512 << 20
TIME_BOUND = 120


def deep_chain(depth, name=b"d"):
    """Folders nested depth deep, each listed after its parent."""
    texts = [b".\\"]
    for _ in range(depth):
        texts.append(texts[-1] + name + b"\\")
    return texts


def hostile_payloads():
    """(label, payload bytes, expected exit code, expected output line)."""
    rows = []

    # A chain of 2,000 folders (paths up to 4,000 characters), a file in
    # each: every folder's name key and path were rebuilt piece by piece.
    chain = ins.Payload()
    chain.directories = deep_chain(2000)
    for i in range(1, len(chain.directories), 50):
        chain.add_file(b"f.txt", b"x" * 100, directory=i)
    rows.append(("deep chain of folders", chain.build(), 0, None))

    # 60,000 records in a folder whose path has 3,840 characters, the last
    # record out of range: each record's path was copied whole.
    deep = ins.Payload()
    deep.directories = deep_chain(15, b"n" * 255)
    for i in range(60000):
        deep.add_file(b"f%d" % i, b"", directory=len(deep.directories) - 1)
    deep.add_file(b"last", b"", directory=99)
    rows.append(("many records in a deep folder", deep.build(), -1, "Internal error 13"))

    # The greatest number of folders, all one folder named again and again.
    same = ins.Payload()
    same.directories = [b".\\"] + [b".\\a\\"] * 262143
    same.add_file(b"f.txt", b"y", directory=262143)
    rows.append(("one folder listed 262,143 times", same.build(), 0, None))

    # Tables far beyond the payload: a directory table of 64 MiB in a
    # payload of about 64 KB.
    zeros = ins.Payload().build(lambda p: p.update(directory_member=ins.huge_gzip_member(64 << 20)))
    rows.append(("tables out of proportion", zeros, -1, "Internal error 25"))

    # One folder with a path over the limit, many names that clash at the
    # end of a long table.
    long_path = ins.Payload()
    long_path.directories = deep_chain(2100)
    rows.append(("a path over the limit", long_path.build(), -1, "Internal error 23"))
    clash = ins.Payload()
    clash.directories = [b".\\", b".\\sub\\"]
    for i in range(50000):
        clash.add_file(b"name%d" % i, b"")
    clash.add_file(b"sub", b"")
    rows.append(("a file named like a folder after 50,000 names", clash.build(), -1, "Internal error 24"))
    return rows


def remove(path):
    """Removes a tree thousands of folders deep (no recursion here)."""
    subprocess.run(["rm", "-rf", path], check=True)


class Hostile(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="hostile-", dir=base)

    def tearDown(self):
        remove(self.root)

    def run_bounded(self, args, env=None, memory=MEMORY_BOUND * 4):
        """Runs a program with a bound on its address space and its time;
        returns its exit code, its output and its peak resident memory in
        bytes."""
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        started = time.monotonic()
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env, preexec_fn=limit)
        timer = threading.Timer(TIME_BOUND, process.kill)
        timer.start()
        out = process.stdout.read()
        process.stdout.close()
        _, status, usage = os.wait4(process.pid, 0)
        timer.cancel()
        self.assertFalse(os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9, "ran past %d s" % TIME_BOUND)
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        if os.environ.get("HOSTILE_FIGURES"):
            print("%-50s threads %s: %6.2f s, %6.1f MiB" % (self.label, env.get("ARCEXE_THREADS"),
                                                             time.monotonic() - started, usage.ru_maxrss / 1024))
        return code, out.decode("latin-1"), usage.ru_maxrss * 1024

    def test_hostile_tables_cost_in_proportion(self):
        for label, payload, expected, line in hostile_payloads():
            self.label = label
            raw = os.path.join(self.root, "hostile.payload")
            with open(raw, "wb") as f:
                f.write(payload)
            program = os.path.join(self.root, "setup")
            if os.path.exists(program):
                os.unlink(program)
            result = ins.run([ARCPACK, "attach", "--target", "linux", "--payload", raw, "-o", program])
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            for threads in ("1", "4"):
                with self.subTest(label, threads=threads):
                    work = os.path.join(self.root, "work")
                    remove(work)
                    env = dict(os.environ, ARCEXE_THREADS=threads, TMPDIR=self.root,
                               ARCEXE_REGISTRY_HOME=os.path.join(self.root, "registry"))
                    code, out, peak = self.run_bounded([program, "/Dest=" + work], env=env)
                    self.assertEqual(code, expected & 0xFF, out[-500:])
                    if line:
                        self.assertEqual(out, line + "\n")
                    self.assertLess(peak, MEMORY_BOUND, "peak resident memory")
            with self.subTest(label, verify=True):
                # verify's verdict is the installer's.
                check = ins.run([ARCPACK, "verify", "--target", "linux", raw], timeout=TIME_BOUND)
                self.assertEqual(check.returncode, 0 if expected == 0 else 1, check.stdout.decode()[-500:])
                if line:
                    self.assertIn('"%s"' % line, check.stdout.decode())

    def test_memory_that_runs_out_is_a_refusal(self):
        """Tables within every cap that the machine cannot hold: the stub
        refuses with its message instead of the heap's silent exit."""
        payload = ins.Payload()
        payload.add_file(b"filler.bin", bytes(2 << 20))  # room in the proportion for a 200 MiB table
        raw = os.path.join(self.root, "big.payload")
        with open(raw, "wb") as f:
            f.write(payload.build(lambda p: p.update(directory_member=ins.huge_gzip_member(200 << 20))))
        program = os.path.join(self.root, "setup")
        result = ins.run([ARCPACK, "attach", "--target", "linux", "--payload", raw, "-o", program])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.label = "memory runs out"
        env = dict(os.environ, TMPDIR=self.root, ARCEXE_REGISTRY_HOME=os.path.join(self.root, "registry"))
        code, out, _ = self.run_bounded([program, "/Dest=" + os.path.join(self.root, "work")], env=env,
                                        memory=128 << 20)
        self.assertEqual(code, 255, out)
        self.assertEqual(out, "Internal error 20\n")
        self.assertEqual(os.listdir(os.path.join(self.root, "work")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
