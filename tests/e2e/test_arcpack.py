"""End-to-end tests of arcpack as a tool: list, verify, reproducible output,
options and its refusals.  Both installer kinds are built and read here;
running them is test_e2e.py's job.

Environment: ARCPACK, the arcpack program (with both stubs beside it when
the Windows build has been made; Windows cases are skipped otherwise).
"""

import json
import os
import stat
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402

ARCPACK = os.environ.get("ARCPACK", "arcpack")
HERE = os.path.dirname(os.path.realpath(ARCPACK))
KINDS = ["linux"] + (["windows"] if os.path.exists(os.path.join(HERE, "arcexe.exe")) else [])


def arcpack(*args):
    result = ins.run([ARCPACK, *args])
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class Arcpack(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="arcpack-", dir=base)
        os.chmod(self.root, 0o755)
        self.src = os.path.join(self.root, "src")
        ins.make_tree(self.src, {
            "setup.sh": b"#!/bin/sh\necho hi\n",
            "docs/manual.txt": b"manual " * 2000,
            "docs/notes.md": b"notes",
            "data/blob.bin": os.urandom(5000),
            "data/keep.log": b"log " * 1000,
            "cache/junk.tmp": b"junk",
            "empty": None,
        })
        os.chmod(os.path.join(self.src, "docs/notes.md"), 0o444)

    def tearDown(self):
        ins.remove_tree(self.root)

    def out(self, name, kind):
        return os.path.join(self.root, name + (".exe" if kind == "windows" else ""))

    def pack(self, kind, *options, name="setup", source=None):
        out = self.out(name, kind)
        code, stdout, stderr = arcpack("--target", kind, *options, source or self.src, "-o", out)
        self.assertEqual(code, 0, stderr)
        return out

    def test_list_shows_tree_command_and_times(self):
        for kind in KINDS:
            with self.subTest(kind):
                program = self.pack(kind, "--command", "sh setup.sh", "--type", "2")
                code, text, err = arcpack("list", program)
                self.assertEqual(code, 0, err)
                self.assertIn("command (type 2: run, keep the tree): sh setup.sh", text)
                self.assertIn(".\\docs\\manual.txt", text)
                self.assertRegex(text, r"\n\s+14000\s+\d+ gzip .*-{3}A \.\\docs\\manual\.txt")
                # Linux members carry their mode in the gzip header (10 bytes more).
                extra = 10 if kind == "linux" else 0
                self.assertRegex(text, r"\n\s+5\s+%d gzip .*R--A \.\\docs\\notes\.md" % (25 + extra))
                self.assertRegex(text, r"\n\s+5000\s+%d stored .*-{3}A \.\\data\\blob\.bin" % (5023 + extra))
                if kind == "linux":
                    self.assertRegex(text, r"\n\s+5\s+\d+ gzip .*-r--r--r-- R--A \.\\docs\\notes\.md")
                self.assertIn("6 files, 5 folders", text)

                code, text, err = arcpack("list", "--json", program)
                self.assertEqual(code, 0, err)
                listing = json.loads(text)
                self.assertEqual(listing["kind"], kind)
                self.assertEqual(listing["command"], {"type": 2, "text": "sh setup.sh"})
                self.assertEqual(listing["directories"], [".\\", ".\\cache\\", ".\\data\\", ".\\docs\\", ".\\empty\\"])
                files = {f["directory"] + f["name"]: f for f in listing["files"]}
                self.assertEqual(files[".\\docs\\manual.txt"]["size"], 14000)
                self.assertTrue(files[".\\docs\\manual.txt"]["compressed"])
                self.assertTrue(files[".\\data\\blob.bin"]["compressed"], "a gzip stream, with its CRC-32")
                self.assertEqual(files[".\\data\\blob.bin"]["method"], "stored")
                self.assertEqual(files[".\\docs\\manual.txt"]["method"], "gzip")
                self.assertEqual(files[".\\docs\\notes.md"]["attributes"], 0x21)
                self.assertEqual(files[".\\docs\\notes.md"].get("mode"), 0o100444 if kind == "linux" else None)

    def test_list_and_verify_read_raw_payloads(self):
        program = self.pack("linux")
        raw = os.path.join(self.root, "raw.payload")
        self.assertEqual(arcpack("payload", program, "-o", raw)[0], 0)
        code, text, _ = arcpack("list", raw)
        self.assertEqual(code, 0)
        self.assertIn("raw payload", text)
        self.assertIn("command: none", text)
        code, text, _ = arcpack("verify", raw)
        self.assertEqual(code, 0, text)

    def test_list_escapes_control_bytes(self):
        """Names and commands that would move the cursor, recolour the
        terminal or start a line of their own are shown escaped; JSON keeps
        the bytes (escaped its own way)."""
        payload = ins.Payload()
        payload.directories.append(b".\\dir\x1b[2J\\")
        payload.add_file(b"evil\x1b]0;title\x07.txt", b"x", directory=1)
        payload.add_file(b"two\nlines\rback\x7f", b"y")
        payload.command = b"run\x1b[31m red"
        raw = os.path.join(self.root, "odd.payload")
        with open(raw, "wb") as f:
            f.write(payload.build())
        code, text, _ = arcpack("list", "--target", "linux", raw)
        self.assertEqual(code, 0, text)
        for byte in "\x1b\x07\r\x7f":
            self.assertNotIn(byte, text)
        self.assertEqual(text.count("\n"), len(text.splitlines()))
        self.assertIn(".\\dir\\x1B[2J\\evil\\x1B]0;title\\x07.txt", text)
        self.assertIn(".\\two\\x0Alines\\x0Dback\\x7F", text)
        self.assertIn("run\\x1B[31m red", text)
        code, text, _ = arcpack("list", "--json", "--target", "linux", raw)
        self.assertEqual(code, 0, text)
        listed = json.loads(text)
        self.assertEqual(listed["files"][1]["name"], "two\nlines\rback\x7f")
        self.assertEqual(listed["command"]["text"], "run\x1b[31m red")

    def test_verify_accepts_sound_and_names_what_is_wrong(self):
        for kind in KINDS:
            with self.subTest(kind):
                program = self.pack(kind, "--command", "x")
                code, text, _ = arcpack("verify", program)
                self.assertEqual(code, 0, text)
                self.assertIn("sound %s payload: 6 files, 5 folders" % kind, text)

        def attach(payload_bytes):
            raw = os.path.join(self.root, "made.payload")
            with open(raw, "wb") as f:
                f.write(payload_bytes)
            out = os.path.join(self.root, "made")
            if os.path.exists(out):
                os.unlink(out)
            self.assertEqual(arcpack("attach", "--target", "linux", "--payload", raw, "-o", out)[0], 0)
            return out

        damaged = ins.Payload()
        damaged.add_file(b"big.txt", b"", compressed=True,
                         member=ins.gzip_member(b"z" * 50000)[:-8] + struct.pack("<II", 1, 50000))
        code, text, _ = arcpack("verify", attach(damaged.build()))
        self.assertEqual(code, 1)
        self.assertIn("member of file record 0 (.\\big.txt)", text)

        escaping = ins.Payload()
        escaping.add_file(b"..", b"x")
        code, text, _ = arcpack("verify", attach(escaping.build()))
        self.assertEqual(code, 1)
        self.assertIn("file record 0", text)
        self.assertIn('the stub would stop with "Internal error 15"', text)

        code, text, _ = arcpack("verify", attach(b"\0" * 64))
        self.assertEqual(code, 1)
        self.assertIn('"Internal error 2"', text)

    def test_verify_predicts_the_stub_and_warns(self):
        """verify applies the stub's caps and Windows name rules, so its
        verdict is the stub's; a sound payload gets warnings for what the
        stub would report as a failed file."""
        def verify(payload_bytes, *options):
            raw = os.path.join(self.root, "made.payload")
            with open(raw, "wb") as f:
                f.write(payload_bytes)
            return arcpack("verify", *options, raw)

        def with_directories(*texts):
            p = ins.Payload()
            p.directories = list(texts)
            return p

        def named(name):
            p = ins.Payload()
            p.add_file(name, b"x")
            return p

        def many(count, what):
            def change(parts):
                if what == "directories":
                    parts["directory_table"] = struct.pack("<I", count) + parts["directory_table"][4:]
                else:
                    parts["file_table"] = struct.pack("<I", count)
            return change

        def two_names(first, second):
            p = named(first)
            p.add_file(second, b"y")
            return p

        def with_command_over_table():
            p = named(b"a")
            p.command = b"run"
            data = bytearray(p.build())
            table = struct.unpack_from("<I", data, len(data) - 8)[0]
            struct.pack_into("<I", data, table + 4 + 12 + 8, 12)  # the command runs on into the records
            return bytes(data)

        long_path = with_directories(b".\\", b".\\" + b"d" * 60 + b"\\")
        long_path.add_file(b"n" * 200, b"x", directory=1)
        folder_and_file = with_directories(b".\\", b".\\sub\\")
        folder_and_file.add_file(b"sub", b"x")

        refused = [
            ("too many directories", ins.Payload().build(many(262145, "directories")), 18, []),
            ("too many files", ins.Payload().build(many(524289, "files")), 19, []),
            ("table over 256 MiB", ins.Payload().build(lambda p: p.update(
                directory_member=ins.huge_gzip_member(257 << 20), members=[bytes(4 << 20)])), 17, []),
            ("tables out of proportion", ins.Payload().build(lambda p: p.update(
                directory_member=ins.huge_gzip_member(64 << 20))), 25, []),
            ("path longer than Windows allows", long_path.build(), 23, ["--target", "windows"]),
            ("name longer than Linux allows", with_directories(b".\\", b".\\" + b"n" * 256 + b"\\").build(), 23,
             ["--target", "linux"]),
            ("file named like a folder", folder_and_file.build(), 24, ["--target", "linux"]),
            ("names differing in case", two_names(b"Readme", b"README").build(), 24, ["--target", "windows"]),
            ("a short name beside its long name", two_names(b"LongFileName.txt", b"LONGFI~1.TXT").build(), 24,
             ["--target", "windows"]),
            ("command over the section table", with_command_over_table(), 8, []),
            ("device name", named(b"nul.txt").build(), 15, ["--target", "windows"]),
            ("device folder", with_directories(b".\\", b".\\CONOUT$\\").build(), 14, ["--target", "windows"]),
            ("trailing dot", named(b"a.").build(), 15, ["--target", "windows"]),
            ("question mark", named(b"a?").build(), 15, ["--target", "windows"]),
        ]
        for label, payload, number, options in refused:
            with self.subTest(label):
                code, text, _ = verify(payload, *options)
                self.assertEqual(code, 1, text)
                self.assertIn('the stub would stop with "Internal error %d"' % number, text)
        # Linux has none of Windows' name rules.
        self.assertEqual(verify(named(b"nul.txt").build(), "--target", "linux")[0], 0)

        odd = with_directories(b".\\", b".\\x\\y\\")
        odd.add_file(b"bomb.txt", b"", compressed=True, member=ins.gzip_member(b"\0" * 3000000))
        code, text, _ = verify(odd.build(), "--target", "windows")
        self.assertEqual(code, 0, text)
        self.assertIn("warning: directory '.\\x\\y\\' is listed without its parent folder", text)
        self.assertIn("warning: '.\\bomb.txt' inflates to more than 1000 times its packed size", text)

    def test_same_tree_gives_the_same_installer(self):
        # Many small members in several folders and a large one (deflated
        # in blocks): the same installer whatever the thread count.
        files = {"many/%d/f%03d.%s" % (i % 5, i, "bin" if i % 3 == 0 else "txt"):
                 (os.urandom(i * 13) if i % 3 == 0 else b"line %d of many\n" % i * (i % 40))
                 for i in range(300)}
        files["big/large.txt"] = b"".join(b"row %d: some words that repeat\n" % i for i in range(90000))
        ins.make_tree(self.src, files)
        for kind in KINDS:
            with self.subTest(kind):
                first = self.pack(kind, "--command", "run", name="first")
                with open(first, "rb") as f:
                    expected = f.read()
                for threads in ("1", "2", "8"):
                    again = self.pack(kind, "--command", "run", "--threads", threads, name="t" + threads)
                    with open(again, "rb") as f:
                        self.assertEqual(f.read(), expected, "byte-identical installers, %s threads" % threads)

    def test_store_exclude_and_level(self):
        program = self.pack("linux", "--store", "*.txt", "--exclude", "cache", "--exclude", "*.log")
        listing = json.loads(arcpack("list", "--json", program)[1])
        files = {f["directory"] + f["name"]: f for f in listing["files"]}
        self.assertNotIn(".\\cache\\", listing["directories"])
        self.assertNotIn(".\\data\\keep.log", files)
        self.assertEqual(files[".\\docs\\manual.txt"]["method"], "stored", "--store keeps it stored")
        stored = self.pack("linux", "--level", "0", name="stored")
        listing = json.loads(arcpack("list", "--json", stored)[1])
        self.assertEqual({f["method"] for f in listing["files"]}, {"stored"})

    def test_refusals_leave_no_output(self):
        fifo_tree = os.path.join(self.root, "fifo")
        os.makedirs(fifo_tree)
        os.mkfifo(os.path.join(fifo_tree, "pipe"))
        slash_tree = os.path.join(self.root, "slash")
        ins.make_tree(slash_tree, {"back\\slash.txt": b"x"})
        colon_tree = os.path.join(self.root, "colon")
        ins.make_tree(colon_tree, {"a:b.txt": b"x"})
        cases = [
            ("missing folder", ["linux", os.path.join(self.root, "nothing")], "cannot find folder"),
            ("not a folder", ["linux", os.path.join(self.src, "setup.sh")], "not a folder"),
            ("special file", ["linux", fifo_tree], "not a regular file"),
            ("backslash in a name", ["linux", slash_tree], "backslash"),
            ("colon for windows", ["windows", colon_tree], "Windows does not allow"),
        ]
        for label, names, message in [
            ("device name", ["CON.txt"], "Windows device name"),
            ("device name in a folder name", ["sub/lpt3/a.txt"], "Windows device name"),
            ("trailing dot", ["a."], "dot or blank"),
            ("trailing blank", ["a "], "dot or blank"),
            ("control byte", ["a\x01b"], "Windows does not allow"),
            ("names that differ in case", ["Readme", "README"], "differ only in case"),
        ]:
            tree = os.path.join(self.root, "names-" + str(len(cases)))
            ins.make_tree(tree, {name: (None if name.endswith("/") else b"x") for name in names})
            cases.append(("windows: " + label, ["windows", tree], message))
            # The same tree is fine for Linux.
            out = os.path.join(self.root, "linux-ok")
            code, _, err = arcpack("--target", "linux", "--stub", ARCPACK, tree, "-o", out)
            self.assertEqual(code, 0, label + ": " + err)
            os.unlink(out)
        for label, (kind, folder), message in cases:
            with self.subTest(label):
                out = os.path.join(self.root, "refused")
                code, _, err = arcpack("--target", kind, "--stub", ARCPACK, folder, "-o", out)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertFalse([n for n in os.listdir(self.root) if n.startswith("refused")], "no output at all")

    def test_unreadable_file_leaves_no_output(self):
        if os.geteuid() != 0:
            self.skipTest("runs arcpack as another user, which needs root")
        secret = os.path.join(self.src, "docs", "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"secret")
        os.chmod(secret, 0o000)
        for folder, _, files in os.walk(self.root):
            os.chmod(folder, 0o777)
        out = os.path.join(self.root, "refused")
        result = ins.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ARCPACK, self.src, "-o", out])
        self.assertEqual(result.returncode, 1)
        self.assertIn("secret.txt", result.stderr.decode())
        self.assertFalse([n for n in os.listdir(self.root) if n.startswith("refused")])

    def test_usage_errors(self):
        for args, message in [([], "missing -o"), (["--type", "2", self.src, "-o", "x"], "--type needs --command"),
                              (["--level", "10", self.src, "-o", "x"], "--level takes"),
                              (["--level=10", self.src, "-o", "x"], "--level takes"),
                              (["--bogus"], "unknown option '--bogus'"),
                              (["--bogus=1", self.src, "-o", "x"], "unknown option '--bogus'"),
                              (["-x", self.src, "-o", "x"], "unknown option '-x'"),
                              ([self.src, "-o", "x", "--command"], "missing value after --command"),
                              (["--ca-file", "ca.pem", self.src, "-o", "x"], "--ca-file is for verify"),
                              (["list", "--sign-cert", "c", "x"], "signing options are for building"),
                              (["list"], "list takes one INSTALLER")]:
            with self.subTest(args=args):
                code, out, err = arcpack(*args)
                self.assertEqual(code, 2)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, "one line: " + err)
                self.assertEqual(out, "")
        code, text, _ = arcpack("--help")
        self.assertEqual(code, 0)
        self.assertIn("arcpack verify", text)
        self.assertEqual(arcpack("--version")[1].split()[0], "arcpack")

    def test_gnu_option_forms(self):
        dash = os.path.join(self.root, "-dash")
        ins.make_tree(dash, {"a.txt": b"a"})
        out = os.path.join(self.root, "forms")
        cases = [
            ("--opt=value", ["--target=linux", "--command=run me", "--type=2", self.src, "--output=" + out],
             {"type": 2, "text": "run me"}, 6),
            ("options after the folder", [self.src, "-o", out, "--command", "-x", "--type", "3", "--target", "linux"],
             {"type": 3, "text": "-x"}, 6),
            ("empty value", ["--command=", "--target", "linux", self.src, "-o", out], {"type": 3, "text": ""}, 6),
            ("-- ends the options", ["--target", "linux", "-o", out, "--", "-dash"], None, 1),
        ]
        for label, args, command, files in cases:
            with self.subTest(label):
                if os.path.exists(out):
                    os.unlink(out)
                result = ins.run([ARCPACK, "-q", *args], cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                listing = json.loads(arcpack("list", "--json", out)[1])
                self.assertEqual(listing["command"], command)
                self.assertEqual(len(listing["files"]), files)

if __name__ == "__main__":
    unittest.main(verbosity=2)
