"""End-to-end tests of trees as people have them: symbolic links and modes
kept for Linux (checked with lstat), links refused or followed for Windows,
names beyond ASCII, reproducible installers, and arcpack's own inputs and
temporary outputs.

Environment: ARCPACK (the arcpack program), ARCEXE_STUB (the Linux stub to
pack with), E2E_SCRATCH (a folder for scratch trees).
"""

import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402

ARCPACK = os.environ.get("ARCPACK", "arcpack")
TARGET = os.environ.get("ARCEXE_TARGET", "linux")
WINE = os.environ.get("WINE_LOADER", "wine")
STUB = os.environ.get("ARCEXE_STUB")
STUB_OPTION = ["--stub", STUB] if STUB else []


def stub_option(target):
    """The stub named in the environment is for TARGET; the other target's
    stub is the one beside arcpack."""
    return STUB_OPTION if target == TARGET else []
HERE = os.path.dirname(os.path.realpath(ARCPACK))
HAVE_WINDOWS_STUB = os.path.exists(os.path.join(HERE, "arcexe.exe"))

# French, German, Greek, Japanese and an emoji, in folder and file names.
NAMES = [
    "données/résumé.txt",
    "Größe/Übung.txt",
    "Ελληνικά/αρχείο.txt",
    "日本語/ファイル.txt",
    "📦/paquet 🎁.txt",
]


def arcpack(*args, env=None):
    result = ins.run([ARCPACK, *args], env=env)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class Trees(unittest.TestCase):
    """Linux installers, run natively; with ARCEXE_TARGET=windows only the
    Windows cases run, under Wine."""

    def setUp(self):
        base = os.environ.get("E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="trees-", dir=base)
        os.chmod(self.root, 0o755)
        self.src = os.path.join(self.root, "src")
        self.work = os.path.join(self.root, "work")
        self.outside = os.path.join(self.root, "outside.txt")
        with open(self.outside, "wb") as f:
            f.write(b"outside the tree\n")

    def tearDown(self):
        ins.remove_tree(self.root)

    def people_tree(self):
        """A relative link, a dangling one, one leaving the tree, one to a
        folder, a program without "#!" and a text file that starts with it."""
        ins.make_tree(self.src, {
            "bin/tool": b"\x01\x02 a program without a shebang",
            "share/notes.sh": b"#!/bin/sh\necho not meant to run\n",
            "share/doc/readme": b"read me",
        })
        os.chmod(os.path.join(self.src, "bin/tool"), 0o755)
        os.chmod(os.path.join(self.src, "share/notes.sh"), 0o644)
        os.chmod(os.path.join(self.src, "share/doc/readme"), 0o600)
        os.symlink("../share/notes.sh", os.path.join(self.src, "bin/notes"))
        os.symlink("no/such/file", os.path.join(self.src, "dangling"))
        os.symlink(self.outside, os.path.join(self.src, "outside"))
        os.symlink("share/doc", os.path.join(self.src, "docs"))

    def pack(self, target, *options, name="setup", expect=0):
        out = os.path.join(self.root, name + (".exe" if target == "windows" else ""))
        code, _, err = arcpack("--target", target, *stub_option(target), *options, self.src, "-o", out)
        self.assertEqual(code, expect, err)
        return out

    def run_installer(self, program, umask):
        # The working folder is made private first: under a loose umask the
        # stub would refuse one that it made open to others.
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o700)
        result = subprocess.run([program, "/Dest=" + self.work], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=120, preexec_fn=lambda: os.umask(umask),
                                env=dict(os.environ, TMPDIR=self.root))
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        return result

    def test_linux_keeps_links_and_modes(self):
        self.linux_only()
        self.people_tree()
        program = self.pack("linux", "--allow-outside-links")
        for umask in (0o000, 0o027):
            with self.subTest(umask=oct(umask)):
                ins.remove_tree(self.work)
                self.run_installer(program, umask)
                rows = [  # path, link target or None, mode of a file
                    ("bin/tool", None, 0o755),
                    ("share/notes.sh", None, 0o644),
                    ("share/doc/readme", None, 0o600),
                    ("bin/notes", "../share/notes.sh", None),
                    ("dangling", "no/such/file", None),
                    ("outside", self.outside, None),
                    ("docs", "share/doc", None),
                ]
                for path, target, mode in rows:
                    with self.subTest(path):
                        info = os.lstat(os.path.join(self.work, path))
                        if target is not None:
                            self.assertTrue(stat.S_ISLNK(info.st_mode))
                            self.assertEqual(os.readlink(os.path.join(self.work, path)), target)
                        else:
                            self.assertTrue(stat.S_ISREG(info.st_mode))
                            self.assertEqual(stat.S_IMODE(info.st_mode), mode & ~umask)
                            with open(os.path.join(self.src, path), "rb") as f:
                                self.assertEqual(ins.run(["cat", os.path.join(self.work, path)]).stdout, f.read())
                self.assertEqual(ins.list_tree(self.work), ins.list_tree(self.src))

    def test_type3_removes_links_not_what_they_name(self):
        self.linux_only()
        self.people_tree()
        program = self.pack("linux", "--allow-outside-links", "--command", "true", "--type", "3")
        self.run_installer(program, 0o022)
        self.assertEqual(os.listdir(self.work), [])
        with open(self.outside, "rb") as f:
            self.assertEqual(f.read(), b"outside the tree\n")
        self.assertEqual(ins.run(["cat", os.path.join(self.src, "share/notes.sh")]).returncode, 0)

    def test_links_refused_or_followed(self):
        self.linux_only()
        self.people_tree()
        rows = [  # label, target, options, exit code, text in the one line on standard error
            ("outside link without its option", "linux", [], 1, "link leads outside the tree: "),
            ("windows without --dereference", "windows", [], 1, "symbolic link, which a Windows installer cannot hold"),
            ("windows, dangling link followed", "windows", ["-L"], 1, "cannot follow link"),
        ]
        for label, target, options, code, text in rows:
            with self.subTest(label):
                if target == "windows" and not HAVE_WINDOWS_STUB:
                    continue  # no Windows stub beside arcpack
                out = os.path.join(self.root, "refused" + (".exe" if target == "windows" else ""))
                result, _, err = arcpack("--target", target, *stub_option(target), *options, self.src, "-o", out)
                self.assertEqual(result, code, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(text, err)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(self.root) if "tmp" in n], [])
        # Followed, every link is what it points to, for both targets.
        os.unlink(os.path.join(self.src, "dangling"))
        for target in ["linux"] + (["windows"] if HAVE_WINDOWS_STUB else []):
            with self.subTest("followed", target=target):
                program = self.pack(target, "--dereference", name="followed-" + target)
                code, text, err = arcpack("list", "--json", program)
                self.assertEqual(code, 0, err)
                files = {f["directory"] + f["name"]: f for f in json.loads(text)["files"]}
                self.assertNotIn("link", files[".\\bin\\notes"])
                self.assertEqual(files[".\\outside"]["size"], len(b"outside the tree\n"))
                self.assertIn(".\\docs\\readme", files)

    def test_names_beyond_ascii_arrive_intact(self):
        ins.make_tree(self.src, {name: name.encode() for name in NAMES})
        program = self.pack(TARGET)
        if TARGET == "windows":
            os.makedirs(self.work)
            result = ins.run([WINE, program, "/Dest=Z:" + self.work.replace("/", "\\")],
                             env=dict(os.environ, TMPDIR=self.root))
            self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        else:
            self.run_installer(program, 0o022)
        self.assertEqual(ins.list_tree(self.work), ins.list_tree(self.src))
        for name in NAMES:
            with open(os.path.join(self.work, name), "rb") as f:
                self.assertEqual(f.read(), name.encode())

    def linux_only(self):
        if TARGET != "linux":
            self.skipTest("a Linux installer case")

    def test_reading_a_source_changes_nothing(self):
        self.linux_only()
        ins.make_tree(self.src, {"a.txt": b"a" * 5000, "sub/b.bin": os.urandom(3000), "sub/c": b""})
        os.symlink("a.txt", os.path.join(self.src, "link"))
        future = int(time.time()) + 86400 * 365
        os.utime(os.path.join(self.src, "a.txt"), (future, future))  # later than the epoch: clamped
        env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
        digests = []
        for i, threads in enumerate(("1", "8")):
            out = os.path.join(self.root, "build%d" % i)
            code, _, err = arcpack("--target", "linux", *STUB_OPTION, "--threads", threads, self.src, "-o", out,
                                   env=env)
            self.assertEqual(code, 0, err)
            with open(out, "rb") as f:
                digests.append(hashlib.sha256(f.read()).hexdigest())
            # A reader between the builds: its access moves the access times.
            for name in ("a.txt", "sub/b.bin", "sub/c"):
                path = os.path.join(self.src, name)
                ins.run(["cat", path])
                os.utime(path, ns=(time.time_ns(), os.stat(path).st_mtime_ns))
        self.assertEqual(digests[0], digests[1])
        code, text, _ = arcpack("list", "--json", os.path.join(self.root, "build0"))
        for entry in json.loads(text)["files"]:
            self.assertEqual(entry["access"], entry["write"])
        code, _, err = arcpack("--target", "linux", self.src, "-o", os.path.join(self.root, "bad"),
                               env=dict(os.environ, SOURCE_DATE_EPOCH="soon"))
        self.assertEqual(code, 2, err)
        self.assertIn("SOURCE_DATE_EPOCH", err)

    def test_temporary_output_never_follows_a_link(self):
        self.linux_only()
        ins.make_tree(self.src, {"a.txt": b"a"})
        victim = os.path.join(self.root, "victim")
        with open(victim, "wb") as f:
            f.write(b"keep me")
        out = os.path.join(self.root, "setup")
        for leftover in ("arcpack-tmp", "payload-tmp"):
            os.symlink(victim, out + "." + leftover)
        code, _, err = arcpack("--target", "linux", *STUB_OPTION, self.src, "-o", out)
        self.assertEqual(code, 0, err)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertTrue(os.path.isfile(out) and not os.path.islink(out))

    def test_an_interrupted_build_leaves_no_temporary_file(self):
        self.linux_only()
        ins.make_tree(self.src, {"big.bin": os.urandom(96 << 20)})
        out = os.path.join(self.root, "setup")
        for target, sig in (("linux", signal.SIGINT), ("linux", signal.SIGTERM), ("linux", signal.SIGHUP)):
            with self.subTest(signal=sig.name):
                child = subprocess.Popen([ARCPACK, "--target", target, *STUB_OPTION, "--threads", "1", "-q",
                                          self.src, "-o", out], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 120
                while not any("tmp" in n for n in os.listdir(self.root)) and child.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
                    time.sleep(0.01)
                child.send_signal(sig)
                code = child.wait(timeout=120)
                if code == 0:
                    os.unlink(out)  # finished before the signal: nothing to see
                    continue
                self.assertEqual(code, -sig)
                self.assertEqual([n for n in os.listdir(self.root) if "tmp" in n], [])
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
