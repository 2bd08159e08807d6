"""End-to-end tests of what guards an installer's files: every member's
CRC-32 and length, so that a flipped byte anywhere in a member is found by
the stub and by `arcpack verify`.

Environment: as test_e2e.py (ARCPACK, ARCEXE_TARGET, ARCEXE_STUB,
WINE_LOADER, E2E_SCRATCH).
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402

import test_e2e as e2e  # noqa: E402

ARCPACK = e2e.ARCPACK
WINE = e2e.WINE
WINDOWS = e2e.WINDOWS
wine_usable = e2e.wine_usable
console = e2e.console
host_path = e2e.host_path


def report(what, path, codes):
    """The pattern of one failure report: the line with one of the codes,
    then the system's text."""
    line = console("\nUnable to %s '%s' (last error=" % (what, path))
    return re.escape(line) + "(%s)" % "|".join(str(c) for c in codes) + re.escape(console(")\n")) + \
        r"[^\n]+\n" + re.escape(console("\n"))


class Integrity(e2e.Scratch):
    PREFIX = "integrity-"

    def payload_of(self, program):
        raw = os.path.join(self.root, "back.payload")
        result = ins.run([ARCPACK, "payload", program, "-o", raw])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(raw, "rb") as f:
            data = f.read()
        os.unlink(raw)
        return data

    def run_installer(self, program, *args):
        env = dict(os.environ, TMPDIR=self.temp, ARCEXE_REGISTRY_HOME=host_path(self.registry))
        command = ([WINE, program] if WINDOWS else [program]) + ["/Dest=" + host_path(self.work)] + list(args)

        result = subprocess.run(command, cwd=self.root, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=300)
        return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")

    def verify(self, program):
        result = ins.run([ARCPACK, "verify", program])
        return result.returncode, result.stdout.decode()

    # -------------------------------------------------------------- tests
    def test_a_flipped_byte_in_any_member_is_found(self):
        """A byte flipped in a stored or a deflated member, in its header,
        its data or its trailer: `arcpack verify` fails naming the file; the
        stub reports the file, starts no command, ends with -1 and leaves no
        damaged file under its name."""
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {
            "docs/manual.txt": b"".join(b"line %d of the manual\n" % i for i in range(4000)),
            "data/noise.bin": os.urandom(150000),  # over two stored blocks
            "after.txt": b"after",
        })
        marker = os.path.join(self.root, "command-ran")
        sound = self.pack(src, "--command", "%s %s" % ("cmd /c echo >" if WINDOWS else "touch",
                                                       host_path(marker)), "--type", "3")
        code, text = self.verify(sound)
        self.assertEqual(code, 0, text)
        self.assertNotIn("warning", text, "every member has a checksum")
        payload = self.payload_of(sound)
        _, records, _, _ = ins.read_payload(payload)
        by_path = {r["path"]: r for r in records}

        def at(path, where):
            record = by_path[path]
            return {"magic": record["offset"], "data": record["offset"] + record["size"] // 2,
                    "crc": record["offset"] + record["size"] - 8,
                    "length": record["offset"] + record["size"] - 2}[where]

        for path in (".\\data\\noise.bin", ".\\docs\\manual.txt"):
            for where in ("magic", "data", "crc", "length"):
                with self.subTest(path=path, where=where):
                    self.assertEqual(by_path[path]["compressed"], 1)
                    damaged = bytearray(payload)
                    damaged[at(path, where)] ^= 0x04
                    program = self.attach(bytes(damaged), name="damaged")
                    code, text = self.verify(program)
                    self.assertEqual(code, 1, text)
                    self.assertIn("NOT sound", text)
                    self.assertIn(path, text)

                    ins.remove_tree(self.work)
                    code, out, _ = self.run_installer(program)
                    self.assertEqual(code, 255, out)
                    # Deflated data may as well seem to end early (38).
                    codes = (13,) if where != "data" or "noise" in path else (13, 38)
                    self.assertRegex(out, "^" + re.escape(console("Unarchiving...\n")) +
                                     report("inflate file", path, codes) + "$")
                    self.assertFalse(os.path.exists(marker), "no command after a damaged file")
                    extracted = ins.list_tree(self.work)
                    self.assertNotIn(path[2:].replace("\\", "/"), extracted)
                    self.assertIn("after.txt", extracted, "the files after it are still written")

    def test_raw_members_of_older_builds_stay_readable(self):
        payload = ins.Payload()
        payload.add_file(b"raw.bin", b"raw bytes")
        payload.add_file(b"packed.txt", b"p" * 3000, compressed=True)
        program = self.attach(payload.build())
        code, text = self.verify(program)
        self.assertEqual(code, 0, text)
        self.assertIn("warning: 1 file is kept as raw bytes without a checksum", text)
        code, out, _ = self.run_installer(program)
        self.assertEqual(code, 0, out)
        for name, content in (("raw.bin", b"raw bytes"), ("packed.txt", b"p" * 3000)):
            with open(os.path.join(self.work, name), "rb") as f:
                self.assertEqual(f.read(), content)


if __name__ == "__main__":
    if not wine_usable():
        print("e2e: Wine (%s) cannot start on this machine; skipped" % WINE)
        sys.exit(77)
    unittest.main(verbosity=2)
