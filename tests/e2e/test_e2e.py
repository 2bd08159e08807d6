"""End-to-end tests: real installers built with arcpack, run in scratch
folders, their trees, times, attributes, messages and exit codes compared.

Environment:
  ARCPACK         the arcpack program
  ARCEXE_TARGET   linux (run natively) or windows (run under Wine)
  ARCEXE_STUB     the stub to pack with (default: the one beside arcpack)
  WINE_LOADER     wine (32-bit programs, the default) or the 64-bit loader
  E2E_SCRATCH     a folder for scratch trees (default: the system temp)
"""

import os
import random
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402

ARCPACK = os.environ.get("ARCPACK", "arcpack")
TARGET = os.environ.get("ARCEXE_TARGET", "linux")
STUB = os.environ.get("ARCEXE_STUB")  # default: the stub beside arcpack
WINE = os.environ.get("WINE_LOADER", "wine")
STUB_OPTION = ["--stub", STUB] if STUB else []
WINDOWS = TARGET == "windows"
FRAME = "[" + " " * 50 + "]\r["


def wine_usable():
    if not WINDOWS:
        return True
    try:
        return subprocess.run([WINE, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# System message texts as the target's system words them: the Windows
# English texts on Linux (the port layer's table), Wine's own on Wine.
SYSTEM_TEXTS = {
    "linux": {2: "The system cannot find the file specified.\r\n", 5: "Access is denied.\r\n",
              145: "The directory is not empty.\r\n"},
    "windows": {2: "File not found.\r\n", 5: "Access denied.\r\n", 145: "Directory is not empty.\r\n"},
}[TARGET]
# Wine run as root writes into read-only files (the read-only attribute is
# kept as Unix modes, which root passes); Windows and the POSIX port refuse.
READ_ONLY_HOLDS = not (WINDOWS and os.geteuid() == 0)


# The Windows English texts of the port layer's table, for exact checks on
# Linux; under Wine any one line of text stands in (Wine words its own).
LINUX_TEXTS = {
    2: "The system cannot find the file specified.\r\n", 3: "The system cannot find the path specified.\r\n",
    5: "Access is denied.\r\n", 13: "The data is invalid.\r\n", 38: "Reached the end of the file.\r\n",
    112: "There is not enough space on the disk.\r\n", 145: "The directory is not empty.\r\n",
    267: "The directory name is invalid.\r\n", 1921: "The name of the file cannot be resolved by the system.\r\n",
}


def system_text(code):
    """A pattern for the system text line the stub prints for code."""
    if WINDOWS:
        return r"[^\n]+\n" + re.escape("\r\n")
    return re.escape(LINUX_TEXTS[code] + "\n")


def failure(what, path, code):
    """The pattern of a failure report: the line, then the system text."""
    return re.escape(console("\nUnable to %s '%s' (last error=%d)\n" % (what, path, code))) + system_text(code)


def snapshot(root):
    """Every entry below root with its kind, mode and contents or link target."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[os.path.relpath(path, root)] = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = ("file", info.st_mode, f.read())
            else:
                found[os.path.relpath(path, root)] = ("other", info.st_mode)
    return found


def console(text):
    """What a message looks like on the target's console: the Windows C
    runtime writes standard output in text mode, so each \\n becomes \\r\\n."""
    return text.replace("\n", "\r\n") if WINDOWS else text


def host_path(path):
    """A Unix path as the installer sees it."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


class Scratch(unittest.TestCase):
    """A scratch folder per test with the installer's TMPDIR, its working
    folder and the registry files, and the ways to build installers in it."""
    PREFIX = "e2e-"

    def setUp(self):
        base = os.environ.get("E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix=self.PREFIX, dir=base)
        self.temp = os.path.join(self.root, "tmp")  # the installer's TMPDIR
        os.makedirs(self.temp)
        self.work = os.path.join(self.root, "work")
        # The registry family's files (the file store, and on Linux the
        # system registry) stay in the scratch folder, never the machine's.
        self.registry = os.path.join(self.root, "registry")

    def tearDown(self):
        ins.remove_tree(self.root)

    def program(self, name="setup"):
        return os.path.join(self.root, name + (".exe" if WINDOWS else ""))

    def pack(self, tree, *options, name="setup"):
        out = self.program(name)
        result = ins.run([ARCPACK, "--target", TARGET, *STUB_OPTION, *options, tree, "-o", out])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return out

    def attach(self, payload_bytes, name="setup"):
        raw = os.path.join(self.root, name + ".payload")
        with open(raw, "wb") as f:
            f.write(payload_bytes)
        out = self.program(name)
        result = ins.run([ARCPACK, "attach", "--target", TARGET, *STUB_OPTION, "--payload", raw, "-o", out])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return out

    def env(self, **extra):
        env = dict(os.environ)
        env["TMPDIR"] = self.temp
        env["ARCEXE_REGISTRY_HOME"] = host_path(self.registry)
        env.update(extra)
        return env


class E2E(Scratch):
    def setUp(self):
        super().setUp()
        self.sentinel = os.path.join(self.root, "outside")
        ins.make_tree(self.sentinel, {"keep.txt": b"keep"})

    # ------------------------------------------------------------ helpers
    def installer_name(self, name="setup"):
        return self.program(name)

    def start(self, program, *args, env=None, cwd=None):
        command = ([WINE, program] if WINDOWS else [program]) + list(args)
        result = ins.run(command, cwd=cwd or self.root, env=env or self.env())
        self.last_output = result.stdout.decode("latin-1")
        return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")

    def extract(self, program, *args, **kwargs):
        return self.start(program, "/Dest=" + host_path(self.work), *args, **kwargs)

    def assert_exit(self, code, expected):
        self.assertEqual(code, expected & 0xFF, getattr(self, "last_output", ""))

    def assert_clean_temp(self):
        leftovers = [n for n in os.listdir(self.temp) if n.upper().startswith("GTF")]
        self.assertEqual(leftovers, [], "temporary table files left behind")

    def assert_nothing_outside(self):
        self.assertEqual(ins.list_tree(self.sentinel), {"keep.txt"})
        self.assertEqual(sorted(os.listdir(self.root)),
                         sorted(n for n in os.listdir(self.root) if n in
                                {"tmp", "work", "outside", "setup", "setup.exe", "setup.payload", "src",
                                 "response.txt", "escape", "evil", "registry"}))

    def sample_tree(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {
            "README.txt": b"Sample installer payload.\n",
            "docs/numbers.txt": "".join("%d\n" % i for i in range(3000)).encode(),
            "bin/random.bin": os.urandom(4096),
            "empty.txt": b"",
            "deep/a/b/c.txt": b"deep",
            "emptydir": None,
            "readonly.txt": b"read only",
        })
        os.chmod(os.path.join(src, "readonly.txt"), 0o444)
        os.utime(os.path.join(src, "docs/numbers.txt"), ns=(981173106_123456700, 981173106_987654300))
        return src

    def payload_of(self, program):
        raw = os.path.join(self.root, "back.payload")
        result = ins.run([ARCPACK, "payload", program, "-o", raw])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(raw, "rb") as f:
            data = f.read()
        os.unlink(raw)
        return data

    # -------------------------------------------------------------- tests
    def test_type2_restores_tree_times_and_attributes(self):
        src = self.sample_tree()
        command = "cmd /c echo started" if WINDOWS else "true"
        program = self.pack(src, "--command", command, "--type", "2")
        code, out, err = self.extract(program)
        self.assert_exit(code, 0)
        self.assertEqual(out, console("Unarchiving...\n") + console("Running: %s\r\n" % command) +
                         ("started\r\n" if WINDOWS else ""))
        self.assertTrue(err.startswith(console(FRAME)), repr(err))
        self.assertTrue(err.endswith(console("\r\n")), repr(err))

        self.assertEqual(ins.list_tree(self.work), ins.list_tree(src))
        directories, records, command_type, stored_command = ins.read_payload(self.payload_of(program))
        self.assertEqual(directories[0], ".\\")
        self.assertEqual(command_type, 2)
        self.assertEqual(stored_command, command.encode())
        by_name = {r["path"]: r for r in records}
        self.assertTrue(by_name[".\\docs\\numbers.txt"]["compressed"])
        self.assertTrue(by_name[".\\bin\\random.bin"]["compressed"], "stored blocks in a gzip stream")
        # An empty file needs no stream, unless its header carries its mode.
        self.assertEqual(bool(by_name[".\\empty.txt"]["compressed"]), not WINDOWS)
        for record in records:
            relative = record["path"][2:].replace("\\", "/")
            with self.subTest(relative):
                extracted = os.path.join(self.work, relative)
                info = os.stat(extracted)  # before reading, which may move the access time
                self.assertEqual(ins.filetime_of_ns(info.st_mtime_ns), record["write"])
                self.assertEqual(ins.filetime_of_ns(info.st_atime_ns), record["access"])
                self.assertEqual(bool(info.st_mode & stat.S_IWUSR), not record["attributes"] & 1)
                with open(extracted, "rb") as f, open(os.path.join(src, relative), "rb") as g:
                    self.assertEqual(f.read(), g.read())
        numbers = os.stat(os.path.join(self.work, "docs/numbers.txt"))
        self.assertEqual(numbers.st_mtime_ns, 981173106_987654300)
        self.assertFalse(os.path.exists(os.path.join(self.work, "docs/numbers.txt.obk")))
        if not WINDOWS:
            self.assert_clean_temp()

    def test_type3_waits_then_deletes_everything(self):
        src = os.path.join(self.root, "src")
        marker = os.path.join(self.root, "outside", "marker.txt")
        if WINDOWS:
            ins.make_tree(src, {"setup.bat": b"@echo off\r\necho setup ran\r\necho done> %MARK%\r\n",
                                "data/a.txt": b"a", "data/sub/b.txt": b"b" * 5000})
            command = "cmd /c setup.bat"
        else:
            ins.make_tree(src, {"setup.sh": b"#!/bin/sh\nsleep 0.3\necho setup ran\necho done > \"$MARK\"\n",
                                "data/a.txt": b"a", "data/sub/b.txt": b"b" * 5000})
            command = "sh setup.sh"
        program = self.pack(src, "--command", command, "--type", "3")
        code, out, err = self.extract(program, env=self.env(MARK=host_path(marker)))
        self.assert_exit(code, 0)
        self.assertEqual(out, console("Unarchiving...\n") + console("Running: %s\r\n" % command) +
                         console("setup ran\n") + console("Deleting temp files...\n"))
        self.assertTrue(os.path.exists(marker), "the command ran and was waited for")
        self.assertEqual(os.listdir(self.work), [], "every extracted file and folder is gone")
        self.assertEqual(err.count(console(FRAME)), 2)
        os.unlink(marker)

    def test_without_command_or_with_empty_command(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a", "sub/b.txt": b"b"})
        for options in ([], ["--command", "", "--type", "3"], ["--command", "", "--type", "2"]):
            with self.subTest(options=options):
                ins.remove_tree(self.work)
                program = self.pack(src, *options)
                code, out, err = self.extract(program)
                self.assert_exit(code, 0)
                self.assertEqual(out, console("Unarchiving...\n"))
                self.assertEqual(ins.list_tree(self.work), {"a.txt", "sub", os.path.join("sub", "b.txt")})

    def test_dest_option_forms(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        response = os.path.join(self.root, "response.txt")
        target = os.path.join(self.root, "work", "deeper folder", "x")
        forms = ["/Dest=" + host_path(target), "-dest=" + host_path(target), "/DEST" + host_path(target),
                 "-dEsT=" + host_path(target)]
        for form in forms:
            with self.subTest(form=form):
                ins.remove_tree(self.work)
                code, out, _ = self.start(program, form)
                self.assert_exit(code, 0)
                self.assertEqual(ins.list_tree(target), {"a.txt"})
        # A response file whose lines become switches, naming itself again.
        ins.remove_tree(self.work)
        with open(response, "w") as f:
            f.write("  Dest=%s \r\n\t\n@%s\n" % (host_path(target), host_path(response)))
        code, out, _ = self.start(program, "/@" + host_path(response))
        self.assert_exit(code, 0)
        self.assertEqual(ins.list_tree(target), {"a.txt"})

    def test_default_working_folder(self):
        if WINDOWS:
            self.skipTest("the Wine prefix decides its own temporary directory")
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        code, out, _ = self.start(program)
        self.assert_exit(code, 0)
        self.assertEqual(ins.list_tree(os.path.join(self.temp, "arcexe")), {"a.txt"})
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.temp, "arcexe")).st_mode) & 0o022, 0)

    def test_default_folder_never_enters_planted_or_shared_folders(self):
        if WINDOWS:
            self.skipTest("a POSIX shared-temporary-directory rule")
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        default = os.path.join(self.temp, "arcexe")
        elsewhere = os.path.join(self.root, "outside")
        cases = {
            "symbolic link": lambda: os.symlink(elsewhere, default),
            "others can write": lambda: (os.mkdir(default), os.chmod(default, 0o777)),
            "another owner": lambda: (os.mkdir(default), os.chown(default, 65534, 65534)),
        }
        for label, plant in cases.items():
            with self.subTest(label):
                for name in os.listdir(self.temp):
                    path = os.path.join(self.temp, name)
                    os.unlink(path) if os.path.islink(path) else ins.remove_tree(path)
                plant()
                code, out, _ = self.start(program)
                self.assert_exit(code, 0)
                made = re.search(r"Working folder: (.*)\n", out).group(1)
                self.assertRegex(made, "^" + re.escape(default) + "-[a-z0-9]{6}$", "a folder of its own")
                self.assertEqual(ins.list_tree(made), {"a.txt"})
                self.assert_nothing_outside()
                if not os.path.islink(default):
                    self.assertEqual(os.listdir(default), [])
        os.unlink(default) if os.path.islink(default) else ins.remove_tree(default)

    def test_folder_that_cannot_be_created(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        blocked = os.path.join(self.root, "outside", "keep.txt", "sub")
        code, out, _ = self.start(program, "/Dest=" + host_path(blocked))
        self.assert_exit(code, -1)
        self.assertEqual(out, console("Unable to create '%s'\r\n" % host_path(blocked)))

    def test_existing_files(self):
        """An existing file is overwritten; one that cannot be (read-only) is
        a reported failure, after which no command starts and the run ends
        with -1 (no silent skip)."""
        os.makedirs(self.work)
        existing = {"plain.txt": b"old plain", "ro_stored.txt": b"old stored", "ro_packed.txt": b"old packed"}
        for name, content in existing.items():
            with open(os.path.join(self.work, name), "wb") as f:
                f.write(content)
        os.chmod(os.path.join(self.work, "ro_stored.txt"), 0o444)
        os.chmod(os.path.join(self.work, "ro_packed.txt"), 0o444)
        old_time = 946684800_000000000
        os.utime(os.path.join(self.work, "ro_packed.txt"), ns=(old_time, old_time))
        payload = ins.Payload()
        payload.add_file(b"plain.txt", b"new plain")
        payload.add_file(b"ro_stored.txt", b"new stored")
        payload.add_file(b"ro_packed.txt", b"new packed" * 100, compressed=True, attributes=0x20)
        payload.command = b"no-such-program-anywhere"
        payload.command_type = 2
        program = self.attach(payload.build())
        code, out, _ = self.extract(program)
        def read(name):
            with open(os.path.join(self.work, name), "rb") as f:
                return f.read()
        self.assertEqual(read("plain.txt"), b"new plain")
        if not READ_ONLY_HOLDS:
            self.assertIn(console("Running: no-such-program-anywhere\r\n"), out)
            return
        self.assert_exit(code, -1)
        self.assertRegex(out, "^" + re.escape(console("Unarchiving...\n")) +
                         failure("create file", ".\\ro_stored.txt", 5) +
                         failure("create file", ".\\ro_packed.txt", 5) + "$")
        self.assertEqual(read("ro_stored.txt"), b"old stored")
        self.assertEqual(read("ro_packed.txt"), b"old packed")
        self.assertTrue(os.path.exists(os.path.join(self.work, "ro_packed.txt.obk")), "the member is kept as .obk")
        self.assertEqual(os.stat(os.path.join(self.work, "ro_packed.txt")).st_mtime_ns, old_time)

    def test_cleanup_reports_what_it_cannot_delete(self):
        """Read-only files it extracted go too; a file already gone is
        reported at once, one that stays is retried once; a folder the
        command filled is reported; a clean-up that leaves anything ends
        the run with -1."""
        payload = ins.Payload()
        payload.directories += [b".\\sub\\"]
        if WINDOWS:
            script = (b"@echo off\r\ndel gone.txt\r\ndel held.txt\r\nmkdir held.txt\r\n"
                      b"echo extra> sub\\extra.txt\r\n")
            payload.add_file(b"s.bat", script)
            payload.command = b"cmd /c s.bat"
        else:
            payload.add_file(b"s.sh", b"rm gone.txt held.txt\nmkdir held.txt\necho extra > sub/extra.txt\n")
            payload.command = b"sh s.sh"
        payload.add_file(b"ro.txt", b"read only", directory=1, attributes=0x21)
        payload.add_file(b"gone.txt", b"gone")
        payload.add_file(b"held.txt", b"held")
        payload.command_type = 3
        program = self.attach(payload.build())
        code, out, err = self.extract(program)
        self.assert_exit(code, -1)
        command = payload.command.decode()
        self.assertRegex(out, "^" + re.escape(console("Unarchiving...\n") + console("Running: %s\r\n" % command) +
                                              console("Deleting temp files...\n")) +
                         system_text(2) + re.escape(console("\nUnable to remove file '.\\gone.txt' (last error=2)\n")) +
                         system_text(5) + re.escape(console("\nUnable to remove file '.\\held.txt' (last error=5)\n")) +
                         re.escape(console("\nUnable to remove directory 'sub' (last error=145)\n")) + system_text(145) +
                         "$")
        self.assertEqual(ins.list_tree(self.work), {"sub", os.path.join("sub", "extra.txt"), "held.txt"})
        self.assertEqual(err.count(console(FRAME)), 2 + 3, "the bar is redrawn after each error")

    def test_command_that_cannot_start(self):
        payload = ins.Payload()
        payload.directories += [b".\\sub\\"]
        payload.add_file(b"a.txt", b"a", directory=1, attributes=0x21)
        payload.command = b"no-such-program-anywhere"
        payload.command_type = 3
        program = self.attach(payload.build())
        code, out, _ = self.extract(program)
        if not WINDOWS:
            # Linux starts commands through the shell, which reports a
            # missing program with its own code.
            self.assert_exit(code, 127)
            self.assertEqual(out, "Unarchiving...\nRunning: no-such-program-anywhere\r\nDeleting temp files...\n")
            self.assertEqual(os.listdir(self.work), [], "the tree is still deleted")
            return
        self.assert_exit(code, -1)
        self.assertRegex(out, "^" + re.escape(console("Unarchiving...\n") +
                                              console("Running: no-such-program-anywhere\r\n") +
                                              console("Unable to start 'no-such-program-anywhere' (last error=2)\n")) +
                         system_text(2) + re.escape(console("Deleting temp files...\n")) + "$")
        self.assertEqual(os.listdir(self.work), [], "the tree is still deleted")

    def test_help_does_nothing_else(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src, "--command", "never-run", "--type", "3")
        for form in ("/?", "-h", "--help"):
            with self.subTest(form):
                code, out, err = self.extract(program, form)
                self.assert_exit(code, 0)
                self.assertIn("Usage: setup", out)
                self.assertIn("/Dest=FOLDER", out)
                self.assertIn("never-run", out)
                self.assertIn("deletes everything it unpacked", out)
                self.assertIn("Exit code", out)
                self.assertFalse(os.path.exists(self.work), "nothing extracted, no folder made")
                self.assertEqual(err, "")

    def test_failed_files_are_reported_and_nothing_outside_changes(self):
        """Hostile payloads and planted entries: each failure is reported,
        extraction goes on, no command starts, the run ends with -1, and
        nothing outside the working folder changes."""
        outside = os.path.join(self.root, "outside")
        keep = os.path.join(outside, "keep.txt")
        os.chmod(keep, 0o644)
        cut = ins.gzip_member(b"c" * 5000)
        bad = bytearray(ins.gzip_member(b"d" * 5000))
        bad[-6] ^= 1

        def link(name, target):
            return lambda work: os.symlink(target, os.path.join(work, name))

        def folder(name):
            return lambda work: os.makedirs(os.path.join(work, name))

        def file(name):
            return lambda work: ins.make_tree(work, {name: b"planted"})

        # label, plant, payload changes, expected report patterns, expected entries in work
        rows = [
            ("folder at a file name", folder("a.txt"), {}, [failure("create file", ".\\a.txt", 5)], {"a.txt"}),
            ("file at a folder name", file("sub"), {"dir": b".\\sub\\"},
             ["D" + failure("create directory", ".\\sub\\", 267), failure("create file", ".\\sub\\a.txt", 267)],
             {"sub"}),
            ("folder listed without its parent", None, {"dir": b".\\x\\y\\"},
             ["D" + failure("create directory", ".\\x\\y\\", 3), failure("create file", ".\\x\\y\\a.txt", 3)],
             set()),
            ("damaged member", None, {"member": bytes(bad)}, [failure("inflate file", ".\\a.txt", 13)], {"a.txt.obk"}),
            ("member cut short", None, {"member": cut[:len(cut) // 2]}, [failure("inflate file", ".\\a.txt", 38)],
             {"a.txt.obk"}),
        ]
        if not WINDOWS:  # Wine follows Unix links as if they were the folders and files they name
            rows += [
                ("link at a file name", link("a.txt", keep), {}, [failure("create file", ".\\a.txt", 1921)],
                 {"a.txt"}),
                ("link at a packed file name", link("a.txt", keep), {"member": ins.gzip_member(b"z" * 100)},
                 [failure("create file", ".\\a.txt", 1921)], {"a.txt", "a.txt.obk"}),
                ("dangling link", link("a.txt", os.path.join(outside, "made.txt")), {},
                 [failure("create file", ".\\a.txt", 1921)], {"a.txt"}),
                ("link at a folder name", link("sub", outside), {"dir": b".\\sub\\"},
                 ["D" + failure("create directory", ".\\sub\\", 1921),
                  failure("create file", ".\\sub\\a.txt", 1921)], {"sub"}),
                ("link inside a folder", lambda w: (os.makedirs(os.path.join(w, "sub")),
                                                    os.symlink(keep, os.path.join(w, "sub", "a.txt"))),
                 {"dir": b".\\sub\\"}, [failure("create file", ".\\sub\\a.txt", 1921)],
                 {"sub", "sub/a.txt"}),
                ("link at the .obk name", link("a.txt.obk", keep), {"member": bytes(bad)},
                 [failure("inflate file", ".\\a.txt", 13)], {"a.txt.obk"}),
                ("FIFO at a file name", lambda w: os.mkfifo(os.path.join(w, "a.txt")), {},
                 [failure("create file", ".\\a.txt", 5)], {"a.txt"}),
            ]
        for label, plant, change, reports, entries in rows:
            with self.subTest(label):
                ins.remove_tree(self.work)
                os.makedirs(self.work)
                if plant:
                    plant(self.work)
                before = snapshot(outside)
                payload = ins.Payload()
                directory = 0
                if "dir" in change:
                    payload.directories.append(change["dir"])
                    directory = 1
                member = change.get("member")
                payload.add_file(b"a.txt", b"new", directory=directory, compressed=member is not None, member=member)
                payload.add_file(b"fine.txt", b"fine")
                payload.command = b"no-such-program-anywhere"
                program = self.attach(payload.build())
                code, out, err = self.extract(program)
                self.assert_exit(code, -1)
                folders = "".join(r[1:] for r in reports if r.startswith("D"))
                files = "".join(r for r in reports if not r.startswith("D"))
                self.assertRegex(out, "^" + folders + re.escape(console("Unarchiving...\n")) + files + "$")
                self.assertEqual(snapshot(outside), before, "nothing outside changed")
                self.assert_nothing_outside()
                found = ins.list_tree(self.work) - {"fine.txt"}
                self.assertEqual({e.replace("/", os.sep) for e in entries}, found)
                with open(os.path.join(self.work, "fine.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"fine", "extraction goes on after a failure")
                if not WINDOWS and os.path.exists(os.path.join(self.work, "a.txt.obk")):
                    self.assertFalse(os.path.islink(os.path.join(self.work, "a.txt.obk")))

    def test_cleanup_never_follows_a_link_the_command_put_in_place(self):
        if WINDOWS:
            self.skipTest("Wine follows Unix links as if they were the folders they name")
        outside = os.path.join(self.root, "outside")
        before = snapshot(outside)
        payload = ins.Payload()
        payload.directories += [b".\\sub\\"]
        payload.add_file(b"keep.txt", b"mine", directory=1, attributes=0x21)
        payload.add_file(b"s.sh", b"rm -r sub\nln -s %s sub\n" % outside.encode())
        payload.command = b"sh s.sh"
        payload.command_type = 3
        program = self.attach(payload.build())
        code, out, _ = self.extract(program)
        self.assert_exit(code, -1)  # the clean-up left something behind
        self.assertRegex(out, "^" + re.escape("Unarchiving...\nRunning: sh s.sh\r\nDeleting temp files...\n") +
                         system_text(3) + re.escape("\nUnable to remove file '.\\sub\\keep.txt' (last error=3)\n") +
                         re.escape("\nUnable to remove directory 'sub' (last error=3)\n") + system_text(3) + "$")
        self.assertEqual(snapshot(outside), before, "the folder the link names is untouched")
        self.assertTrue(os.path.islink(os.path.join(self.work, "sub")))

    def test_dest_folder_of_others_is_refused(self):
        if WINDOWS:
            self.skipTest("a POSIX ownership rule")
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"run.sh": b"echo planted\n", "a.txt": b"a"})
        program = self.pack(src)
        cases = {
            "others can write": lambda: (os.makedirs(self.work), os.chmod(self.work, 0o777)),
            "another owner": lambda: (os.makedirs(self.work), os.chown(self.work, 65534, 65534)),
            "a link": lambda: os.symlink(os.path.join(self.root, "outside"), self.work),
        }
        for label, plant in cases.items():
            with self.subTest(label):
                if os.path.islink(self.work):
                    os.unlink(self.work)
                ins.remove_tree(self.work)
                plant()
                code, out, _ = self.extract(program)
                self.assert_exit(code, -1)
                self.assertEqual(out, "Unable to set current directory '%s'\r\n" % self.work)
                self.assertEqual(ins.list_tree(os.path.join(self.root, "outside")), {"keep.txt"})
        os.unlink(self.work)

    def test_temporary_directory_beyond_its_limit(self):
        if WINDOWS:
            self.skipTest("the Wine prefix decides its own temporary directory")
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        long_temp = os.path.join(self.temp, *(["d" * 50] * 6))
        os.makedirs(long_temp)
        code, out, _ = self.start(program, env=self.env(TMPDIR=long_temp))
        self.assert_exit(code, -1)
        self.assertEqual(out, "Unable to create '%s/arcexe'\r\n" % long_temp)
        self.assertNotIn("arcexe", os.listdir(self.root), "no working folder below the current one")

    def test_interrupt_ends_the_run_the_conventional_way(self):
        if WINDOWS:
            self.skipTest("Wine does not deliver console control events to a program started this way")
        for name, number in (("INT", signal.SIGINT), ("TERM", signal.SIGTERM), ("HUP", signal.SIGHUP)):
            with self.subTest(name):
                ins.remove_tree(self.work)
                payload = ins.Payload()
                payload.add_file(b"a.txt", b"a")
                # The shell that runs the command is the installer's child.
                payload.command = ("kill -%s $PPID" % name).encode()
                payload.command_type = 3
                program = self.attach(payload.build())
                code, out, _ = self.extract(program)
                self.assertEqual(code, -number, out)
                self.assertEqual(out, "Unarchiving...\nRunning: %s\r\nDeleting temp files...\n" %
                                 payload.command.decode())
                self.assertEqual(os.listdir(self.work), [], "the clean-up ran before the interrupt ended it")

    def test_full_target_leaves_no_truncated_files(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("needs a small tmpfs, mounted as root")
        os.makedirs(self.work)
        if ins.run(["mount", "-t", "tmpfs", "-o", "size=128k,mode=0755", "tmpfs", self.work]).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")

        def understate(parts):
            # The packed member's trailer claims 4 bytes: the tree seems to
            # fit, and the disk fills while the member is written.
            for i, member in enumerate(parts["members"]):
                if member[:2] == b"\x1f\x8b":
                    parts["members"][i] = member[:-4] + struct.pack("<I", 4)

        try:
            # A tree larger than the free space is refused before the first
            # byte is written.
            payload = ins.Payload()
            payload.add_file(b"small.txt", b"small")
            payload.add_file(b"stored.bin", os.urandom(300 * 1024))
            payload.command = b"true"
            code, out, _ = self.extract(self.attach(payload.build(), name="large"))
            self.assert_exit(code, -1)
            self.assertRegex(out, r"^Not enough space: 1 MB needed, 0 MB free in [^\n]+\n$")
            self.assertEqual(os.listdir(self.work), [], "nothing written")

            # A disk that fills while writing (the sizes understated): no
            # member cut short under its real name; the packed one is kept
            # as .obk.
            payload = ins.Payload()
            payload.add_file(b"small.txt", b"small")
            payload.add_file(b"packed.txt", b"p" * (400 * 1024), compressed=True)
            payload.add_file(b"last.txt", b"last")
            payload.command = b"true"
            code, out, _ = self.extract(self.attach(payload.build(damage=understate), name="filling"))
            self.assert_exit(code, -1)
            self.assertRegex(out, "^" + re.escape(console("Unarchiving...\n")) +
                             failure("write file", ".\\packed.txt", 112) + "$")
            self.assertEqual(set(os.listdir(self.work)), {"small.txt", "last.txt", "packed.txt.obk"})
            for name in ("small.txt", "last.txt"):
                with open(os.path.join(self.work, name), "rb") as f:
                    self.assertEqual(f.read(), name.split(".")[0].encode())
        finally:
            ins.run(["umount", self.work])

    def test_unknown_command_type_fails_after_extraction(self):
        # The type prints as the 32-bit signed number on both targets.
        for command_type, shown in ((7, "7"), (0xFFFFFFFF, "-1"), (0x80000000, "-2147483648")):
            with self.subTest(command_type=command_type):
                ins.remove_tree(self.work)
                payload = ins.Payload()
                payload.add_file(b"a.txt", b"a")
                payload.command = b"whatever"
                payload.command_type = command_type
                program = self.attach(payload.build())
                code, out, _ = self.extract(program)
                self.assert_exit(code, -1)
                self.assertEqual(out, console("Unarchiving...\n") + console("Internal error 4 %s\n" % shown))
                self.assertEqual(ins.list_tree(self.work), {"a.txt"})
                if not WINDOWS:
                    self.assert_clean_temp()

    def test_program_without_payload(self):
        stub = STUB or os.path.join(os.path.dirname(os.path.realpath(ARCPACK)), "arcexe.exe" if WINDOWS else "arcexe")
        code, out, _ = self.extract(stub)
        self.assert_exit(code, -1)
        self.assertEqual(out, console("Internal error 1\n"))

    def test_malformed_and_escaping_payloads_are_refused(self):
        def sound():
            p = ins.Payload()
            p.directories += [b".\\sub\\"]
            p.add_file(b"a.txt", b"a" * 100, directory=1, compressed=True)
            p.add_file(b"b.txt", b"b")
            p.command = b"true"
            return p

        def patch_trailer(offset_from_end, value):
            def build():
                data = bytearray(sound().build())
                struct.pack_into("<I", data, len(data) - offset_from_end, value)
                return bytes(data)
            return build

        def with_section(index, field, value):
            def build():
                data = bytearray(sound().build())
                table = struct.unpack_from("<I", data, len(data) - 8)[0]
                struct.pack_into("<I", data, table + 4 + 12 * index + 4 * field, value)
                return bytes(data)
            return build

        def with_count(count):
            def build():
                data = bytearray(sound().build())
                table = struct.unpack_from("<I", data, len(data) - 8)[0]
                struct.pack_into("<i", data, table, count)
                return bytes(data)
            return build

        def with_parts(change):
            return lambda: sound().build(change)

        def with_directories(*texts):
            def build():
                p = sound()
                p.directories = list(texts)
                return p.build()
            return build

        def with_record(field_offset, value, fmt="<I"):
            def change(parts):
                record = bytearray(parts["records"][0])
                struct.pack_into(fmt, record, field_offset, value)
                parts["records"][0] = bytes(record)
            return with_parts(change)

        def with_name(name):
            return with_record(4, name.ljust(256, b"\0"), "256s")

        def damaged_directory_member(parts):
            member = ins.gzip_member(parts["directory_table"])
            parts["directory_member"] = member[:-8] + b"\xff" * 8

        cases = [
            ("empty payload", lambda: b"", 1),
            ("seven bytes", lambda: b"\x9a\x1a\0\0\0\0\0", 1),
            ("wrong magic", patch_trailer(4, 6811), 2),
            ("section table outside", patch_trailer(8, 0x7FFFFFF0), 5),
            ("no sections", with_count(0), 21),
            ("negative count", with_count(-2), 21),
            ("archive not first", with_section(0, 0, 2), 22),
            ("archive outside", with_section(0, 2, 0x7FFFFFFF), 6),
            ("wrong end marker", with_parts(lambda p: p.update(end_record=struct.pack("<III", 1067, 0, 0))), 3),
            ("tables out of order", with_parts(lambda p: p.update(end_record=struct.pack("<III", 1068, 200, 100))), 7),
            ("command outside", with_section(1, 2, 0x10000), 8),
            ("directory member damaged", with_parts(damaged_directory_member), 9),
            ("directory table truncated", with_parts(lambda p: p.update(directory_table=p["directory_table"][:-3])), 10),
            ("file table truncated", with_parts(lambda p: p.update(file_table=struct.pack("<I", 5) + b"".join(p["records"]))), 11),
            ("name without NUL", with_name(b"n" * 256), 11),
            ("member outside", with_record(260, 0x100000), 12),
            ("directory index", with_record(0, 9), 13),
            ("parent directory", with_directories(b".\\", b".\\..\\escape\\"), 14),
            ("absolute directory", with_directories(b".\\", b"\\" + os.path.join(self.root, "evil").encode() + b"\\"), 14),
            ("drive directory", with_directories(b".\\", b"c:\\evil\\"), 14),
            ("parent file name", with_name(b".."), 15),
            ("name with separator", with_name(b"..\\..\\evil"), 15),
            ("name with slash", with_name(b"../../evil"), 15),
        ]
        def many(count, what):
            def change(parts):
                if what == "directories":
                    parts["directory_table"] = struct.pack("<I", count) + parts["directory_table"][4:]
                else:
                    parts["file_table"] = struct.pack("<I", count)
            return with_parts(change)

        cases += [
            ("too many directories", many(262145, "directories"), 18),
            ("too many files", many(524289, "files"), 19),
            # (a payload of 4 MiB may have tables of 256 MiB; a small one
            # may not)
            ("table over 256 MiB", with_parts(lambda p: p.update(directory_member=ins.huge_gzip_member(257 << 20),
                                                                 members=p["members"] + [bytes(4 << 20)])), 17),
            ("tables out of proportion to the payload",
             with_parts(lambda p: p.update(directory_member=ins.huge_gzip_member(64 << 20))), 25),
            ("command over the section table", with_section(1, 2, 12), 8),
        ]
        if WINDOWS:
            cases += [
                # (the whole set of Windows name rules is checked by the
                # unit tests of both builds; these are the stub's refusals)
                ("stream name", with_name(b"a.txt:stream"), 15),
                ("device name with extension", with_name(b"lpt1.log"), 15),
                ("trailing dot", with_name(b"a.txt."), 15),
                ("wildcard", with_name(b"a*.txt"), 15),
                ("device folder", with_directories(b".\\", b".\\aux\\"), 14),
            ]
        for label, build, number in cases:
            with self.subTest(label):
                ins.remove_tree(self.work)
                program = self.attach(build())
                code, out, _ = self.extract(program)
                self.assert_exit(code, -1)
                self.assertEqual(out, console("Internal error %d\n" % number))
                self.assertEqual(os.listdir(self.work), [], "nothing written to the working folder")
                self.assert_nothing_outside()
                if not WINDOWS:
                    self.assert_clean_temp()
                # arcpack verify predicts the same verdict.
                result = ins.run([ARCPACK, "verify", program])
                self.assertEqual(result.returncode, 1)
                self.assertIn('"Internal error %d"' % number, result.stdout.decode())

    def test_start_up_creates_reads_and_repairs_the_registry_store(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        value_file = os.path.join(self.registry, "HKLM", "Software", "Orbelund", "Perf", "Gsock", "kv_FastLoopback")
        fresh = (b"[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n"
                 b"\"FastLoopback\"=dword:00000001\n")
        self.assertEqual(len(fresh), 80)

        # First run on a fresh machine: the store and the value file appear.
        code, _, _ = self.extract(program)
        self.assert_exit(code, 0)
        with open(value_file, "rb") as f:
            self.assertEqual(f.read(), fresh)
        if not WINDOWS:
            # The setting of the redirection, in the Linux system registry.
            with open(os.path.join(self.registry, "registry", "HKLM", "SOFTWARE", "ORBELUND", "kv_RedSettings"),
                      "rb") as f:
                self.assertEqual(f.read(), b"[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORBELUND]\n"
                                           b"\"RedSettings\"=\"GREG_RED_USE_DEFAULT\"\n")

        # Second run: the stored value is read, never rewritten.
        stored = fresh.replace(b"00000001", b"00000000")
        with open(value_file, "wb") as f:
            f.write(stored)
        os.utime(value_file, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
        code, _, _ = self.extract(program)
        self.assert_exit(code, 0)
        with open(value_file, "rb") as f:
            self.assertEqual(f.read(), stored)
        self.assertEqual(os.stat(value_file).st_mtime_ns, 1_000_000_000_000_000_000, "not written again")

        # A damaged value file gives the default, which replaces it.
        for damage in (b"\x00\xffgarbage", b"", b"[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n",
                       fresh.replace(b"dword:00000001", b"dword:100000000")):
            with self.subTest(damage=damage):
                with open(value_file, "wb") as f:
                    f.write(damage)
                code, out, _ = self.extract(program)
                self.assert_exit(code, 0)
                self.assertEqual(out, console("Unarchiving...\n"))
                with open(value_file, "rb") as f:
                    self.assertEqual(f.read(), fresh)
        self.assertEqual(sorted(os.listdir(os.path.dirname(value_file))), ["kv_FastLoopback"])

    def test_an_unusable_registry_store_does_not_stop_the_installer(self):
        src = os.path.join(self.root, "src")
        ins.make_tree(src, {"a.txt": b"a"})
        program = self.pack(src)
        with open(self.registry, "wb") as f:
            f.write(b"a file where the store's folder should be")
        code, out, _ = self.extract(program)
        self.assert_exit(code, 0)
        self.assertEqual(out, console("Unarchiving...\n"))
        self.assertEqual(ins.list_tree(self.work), {"a.txt"})
        os.unlink(self.registry)

    def threaded_payload(self):
        """Members large enough for the workers and small ones the main
        thread writes, failures among them (damaged, cut short, a folder at
        a file's name), and names that meet: one file twice, a name and its
        .obk, names that differ only in case."""
        rng = random.Random(6810)
        words = [bytes(rng.choices(b"abcdefghij", k=rng.randint(2, 8))) for _ in range(300)]

        def text(size):
            return b" ".join(rng.choices(words, k=size // 4))[:size]

        big = 200 * 1024  # above the size the stub hands to a worker
        payload = ins.Payload()
        payload.directories += [b".\\sub\\", b".\\sub\\deep\\"]
        damaged = bytearray(ins.gzip_member(text(big)))
        damaged[len(damaged) // 2] ^= 0xFF
        cut = ins.gzip_member(text(big))
        cut = cut[:len(cut) // 2]
        small_bad = bytearray(ins.gzip_member(text(3000)))
        small_bad[-6] ^= 1
        # Names that meet first, then members of every kind, the failures
        # last (a failure sends the members in flight back to one thread).
        files = [
            (b"dup.txt", text(16 * big), True, 0x20, 0), (b"dup.txt", b"second", False, 0x20, 0),
            (b"a.txt", text(big), True, 0x20, 0), (b"a.txt.obk", b"not a copy", False, 0x20, 0),
            (b"Case.txt", text(big), True, 0x20, 2), (b"case.txt", text(900), True, 0x20, 2),
            (b"big0.txt", text(big), True, 0x20, 0), (b"small0.txt", text(500), True, 0x20, 0),
            (b"big1.bin", rng.randbytes(big), False, 0x20, 0), (b"script.sh", b"#!/bin/sh\necho\n", False, 0x20, 0),
            (b"ro.txt", text(big), True, 0x21, 0),
        ]
        if WINDOWS:
            # Names Windows takes for one file are refused before anything
            # is written: here they are two files.
            files[1] = (b"dup2.txt",) + files[1][1:]
            files[5] = (b"case2.txt",) + files[5][1:]
        for i in range(60):
            size = big if i % 5 == 0 else rng.randint(0, 5000)
            files.append((b"f%02d.txt" % i, text(size), i % 3 != 0, 0x21 if i % 7 == 0 else 0x20, i % 3))
        files += [
            (b"damaged.txt", None, damaged, 0x20, 1), (b"after.txt", text(big), True, 0x20, 1),
            (b"blocked.txt", text(big), True, 0x20, 0), (b"cut.txt", None, cut, 0x20, 2),
            (b"small_bad.txt", None, bytes(small_bad), 0x20, 1), (b"last.txt", text(big), True, 0x20, 2),
        ]
        for i, (name, content, packed, attributes, directory) in enumerate(files):
            times = tuple(0x01D00000_00000000 + (i * 3 + k) * 10_000_000 for k in range(3))
            if isinstance(packed, (bytes, bytearray)):
                payload.add_file(name, b"", directory=directory, compressed=True, member=bytes(packed),
                                 attributes=attributes, times=times)
            else:
                payload.add_file(name, content, directory=directory, compressed=packed, attributes=attributes,
                                 times=times)
        return payload

    def test_threads_give_the_results_of_one_thread(self):
        """The same tree, times, attributes, .obk copies, messages, progress
        bar and exit code whatever the thread count (ARCEXE_THREADS)."""
        program = self.attach(self.threaded_payload().build())

        def run(threads):
            ins.remove_tree(self.work)
            os.makedirs(os.path.join(self.work, "blocked.txt"))  # a folder where a file goes
            code, out, err = self.extract(program, env=self.env(ARCEXE_THREADS=str(threads)))
            found = {}
            for folder, dirs, names in os.walk(self.work):
                for name in dirs + names:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    entry = (info.st_mode,)  # a folder's times are those of this run
                    if stat.S_ISREG(info.st_mode):
                        with open(path, "rb") as f:
                            entry += (info.st_mtime_ns, info.st_atime_ns, f.read())
                    found[os.path.relpath(path, self.work)] = entry
            return code, out, err, found

        one = run(1)
        code, out, _, found = one
        self.assert_exit(code, -1)
        self.assertRegex(out, "^" + re.escape(console("Unarchiving...\n")) +
                         failure("inflate file", ".\\sub\\damaged.txt", 13) +
                         failure("create file", ".\\blocked.txt", 5) +
                         failure("inflate file", ".\\sub\\deep\\cut.txt", 38) +
                         failure("inflate file", ".\\sub\\small_bad.txt", 13) + "$")
        if not WINDOWS:
            self.assertEqual(found["dup.txt"][-1], b"second", "the later record of a name wins")
        self.assertEqual(found["a.txt.obk"][-1], b"not a copy")
        for name in ("sub/damaged.txt.obk", "sub/deep/cut.txt.obk", "blocked.txt.obk", "sub/small_bad.txt.obk"):
            self.assertIn(name.replace("/", os.sep), found)
        for threads in (2, 8):
            with self.subTest(threads=threads):
                many = run(threads)
                self.assertEqual(many[:3], one[:3], "exit code, messages and progress bar")
                self.assertEqual(sorted(many[3]), sorted(one[3]), "the same entries")
                for name in one[3]:
                    self.assertEqual(many[3][name], one[3][name], name)

    def test_payload_taken_back_byte_for_byte(self):
        payload = ins.Payload()
        payload.add_file(b"a.txt", b"a" * 999, compressed=True)
        raw = payload.build()
        program = self.attach(raw)
        self.assertEqual(self.payload_of(program), raw)
        if WINDOWS and ins.shutil.which("wrestool"):
            listing = ins.run(["wrestool", "-l", program]).stdout.decode()
            self.assertIn("--type=10 --name=1", listing)
        again = ins.run([ARCPACK, "attach", "--target", TARGET, "--stub", program, "--payload",
                         os.path.join(self.root, "setup.payload"), "-o", os.path.join(self.root, "twice")])
        self.assertNotEqual(again.returncode, 0, "a stub that already has a payload is refused")


if __name__ == "__main__":
    if not wine_usable():
        print("e2e: Wine (%s) cannot start on this machine; skipped" % WINE)
        sys.exit(77)
    unittest.main(verbosity=2)
