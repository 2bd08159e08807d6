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


def console(text):
    """What a message looks like on the target's console: the Windows C
    runtime writes standard output in text mode, so each \\n becomes \\r\\n."""
    return text.replace("\n", "\r\n") if WINDOWS else text


def host_path(path):
    """A Unix path as the installer sees it."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


class E2E(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="e2e-", dir=base)
        self.temp = os.path.join(self.root, "tmp")  # the installer's TMPDIR
        os.makedirs(self.temp)
        self.work = os.path.join(self.root, "work")
        self.sentinel = os.path.join(self.root, "outside")
        ins.make_tree(self.sentinel, {"keep.txt": b"keep"})
        # The registry family's files (the file store, and on Linux the
        # system registry) stay in the scratch folder, never the machine's.
        self.registry = os.path.join(self.root, "registry")

    def tearDown(self):
        ins.remove_tree(self.root)

    # ------------------------------------------------------------ helpers
    def installer_name(self, name="setup"):
        return os.path.join(self.root, name + (".exe" if WINDOWS else ""))

    def pack(self, tree, *options, name="setup"):
        out = self.installer_name(name)
        result = ins.run([ARCPACK, "--target", TARGET, *STUB_OPTION, *options, tree, "-o", out])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return out

    def attach(self, payload_bytes, name="setup"):
        raw = os.path.join(self.root, name + ".payload")
        with open(raw, "wb") as f:
            f.write(payload_bytes)
        out = self.installer_name(name)
        result = ins.run([ARCPACK, "attach", "--target", TARGET, *STUB_OPTION, "--payload", raw, "-o", out])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return out

    def env(self, **extra):
        env = dict(os.environ)
        env["TMPDIR"] = self.temp
        env["ARCEXE_REGISTRY_HOME"] = host_path(self.registry)
        env.update(extra)
        return env

    def start(self, program, *args, env=None, cwd=None):
        command = ([WINE, program] if WINDOWS else [program]) + list(args)
        result = ins.run(command, cwd=cwd or self.root, env=env or self.env())
        return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")

    def extract(self, program, *args, **kwargs):
        return self.start(program, "/Dest=" + host_path(self.work), *args, **kwargs)

    def assert_exit(self, code, expected):
        self.assertEqual(code, expected & 0xFF)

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
        self.assertFalse(by_name[".\\bin\\random.bin"]["compressed"])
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

    def test_default_folder_refuses_planted_or_shared_folders(self):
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
                if os.path.islink(default):
                    os.unlink(default)
                ins.remove_tree(default)
                plant()
                code, out, _ = self.start(program)
                self.assert_exit(code, -1)
                self.assertEqual(out, console("Unable to set current directory '%s'\r\n" % default))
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
        program = self.attach(payload.build())
        code, out, _ = self.extract(program)
        self.assert_exit(code, 0)
        self.assertEqual(out, console("Unarchiving...\n"), "skipped records print nothing")
        def read(name):
            with open(os.path.join(self.work, name), "rb") as f:
                return f.read()
        self.assertEqual(read("plain.txt"), b"new plain")
        if not READ_ONLY_HOLDS:
            return
        self.assertEqual(read("ro_stored.txt"), b"old stored")
        self.assertEqual(read("ro_packed.txt"), b"old packed")
        self.assertTrue(os.path.exists(os.path.join(self.work, "ro_packed.txt.obk")), "failed inflation keeps .obk")
        info = os.stat(os.path.join(self.work, "ro_packed.txt"))
        self.assertEqual(info.st_mtime_ns, old_time, "the old file keeps its times")
        self.assertTrue(info.st_mode & stat.S_IWUSR, "but receives the record's attribute word")

    def test_cleanup_reports_what_it_cannot_delete(self):
        payload = ins.Payload()
        payload.directories += [b".\\sub\\"]
        payload.add_file(b"ro.txt", b"read only", directory=1, attributes=0x21)
        payload.add_file(b"bad.txt", b"", compressed=True, member=ins.gzip_member(b"x" * 1000)[:-8] + b"\0" * 8)
        payload.add_file(b"fine.txt", b"fine")
        payload.command = b"no-such-program-anywhere"
        payload.command_type = 3
        program = self.attach(payload.build())
        code, out, err = self.extract(program)
        self.assert_exit(code, 0)
        self.assertEqual(out, console("Unarchiving...\n") + console("Running: no-such-program-anywhere\r\n") +
                         console("Deleting temp files...\n") +
                         console(SYSTEM_TEXTS[5] + "\n") +
                         console("\nUnable to remove file '.\\sub\\ro.txt' (last error=5)\n") +
                         console(SYSTEM_TEXTS[2] + "\n") +
                         console("\nUnable to remove file '.\\bad.txt' (last error=2)\n") +
                         console("\nUnable to remove directory 'sub' (last error=145)\n") +
                         console(SYSTEM_TEXTS[145] + "\n"))
        self.assertEqual(ins.list_tree(self.work), {"sub", os.path.join("sub", "ro.txt"), "bad.txt.obk"})
        self.assertEqual(err.count(console(FRAME)), 2 + 3, "the bar is redrawn after each error")

    def test_full_target_leaves_no_truncated_files(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("needs a small tmpfs, mounted as root")
        os.makedirs(self.work)
        if ins.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", self.work]).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        try:
            payload = ins.Payload()
            payload.add_file(b"small.txt", b"small")
            payload.add_file(b"stored.bin", os.urandom(300 * 1024))
            payload.add_file(b"packed.txt", b"p" * (400 * 1024), compressed=True)
            payload.add_file(b"last.txt", b"last")
            program = self.attach(payload.build())
            code, out, _ = self.extract(program)
            self.assert_exit(code, 0)
            self.assertEqual(out, "Unarchiving...\n")
            names = set(os.listdir(self.work))
            self.assertIn("small.txt", names)
            self.assertNotIn("stored.bin", names, "a stored member cut short is removed")
            self.assertNotIn("packed.txt", names, "a failed inflation removes its target")
            for name in names & {"small.txt", "last.txt"}:
                with open(os.path.join(self.work, name), "rb") as f:
                    self.assertEqual(f.read(), name.split(".")[0].encode())
        finally:
            ins.run(["umount", self.work])

    def test_unknown_command_type_fails_after_extraction(self):
        payload = ins.Payload()
        payload.add_file(b"a.txt", b"a")
        payload.command = b"whatever"
        payload.command_type = 7
        program = self.attach(payload.build())
        code, out, _ = self.extract(program)
        self.assert_exit(code, -1)
        self.assertEqual(out, console("Unarchiving...\n") + console("Internal error 4 7\n"))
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
        if WINDOWS:
            cases.append(("stream name", with_name(b"a.txt:stream"), 15))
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
