"""End-to-end tests of how an installer runs: its working folder, switches,
exit codes, the command's arguments and interrupts.  Natively (Linux) and
under Wine (Windows), with the environment of test_e2e.py."""

import os
import pty
import re
import select
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402
import test_e2e as e2e  # noqa: E402

WINDOWS = e2e.WINDOWS
console = e2e.console
host_path = e2e.host_path
NOBODY = 65534


def run_as_nobody():
    """The command prefix that runs a program as another user, or None."""
    if WINDOWS or os.geteuid() != 0 or not ins.shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


class Runtime(e2e.Scratch):
    PREFIX = "rt-"

    def pack(self, tree, *options, name="setup"):
        src = os.path.join(self.root, "src-" + name)
        ins.make_tree(src, tree)
        return super().pack(src, *options, name=name)

    def command(self, program, *args, env=None, prefix=()):
        return list(prefix) + ([e2e.WINE, program] if WINDOWS else [program]) + list(args)

    def start(self, program, *args, env=None, prefix=()):
        result = ins.run(self.command(program, *args, prefix=prefix), cwd=self.root, env=env or self.env())
        out = result.stdout.decode("latin-1")
        return result.returncode, out, result.stderr.decode("latin-1")

    def made_in_temp(self):
        """What runs left in the temporary directory; Wine keeps its own
        folders there (wine-*), and its programs use the prefix's."""
        return [n for n in os.listdir(self.temp) if not (WINDOWS and n.startswith("wine-"))]

    def assert_exit(self, code, expected, out=""):
        self.assertEqual(code, expected & 0xFF, out)

    # --------------------------------------------------------------- tests
    def test_exit_code_of_the_command_and_of_the_run(self):
        """Type 3 ends with the command's code after its clean-up; 0 only
        when everything succeeded; type 2 cannot wait for one."""
        def exiting(code):
            return "cmd /c exit %d" % code if WINDOWS else "sh -c 'exit %d'" % code
        cases = [("type 3, code 7", exiting(7), "3", 7), ("type 3, code 0", exiting(0), "3", 0),
                 ("type 3, code 1", exiting(1), "3", 1), ("type 2, code 7", exiting(7), "2", 0)]
        for label, command, kind, expected in cases:
            with self.subTest(label):
                ins.remove_tree(self.work)
                program = self.pack({"a.txt": b"a", "sub/b.txt": b"b"}, "--command", command, "--type", kind)
                code, out, _ = self.start(program, "/Dest=" + host_path(self.work))
                self.assert_exit(code, expected, out)
                if kind == "3":
                    self.assertEqual(os.listdir(self.work), [], "the clean-up ran whatever the code")
                    self.assertTrue(out.endswith(console("Deleting temp files...\n")), out)

    def test_arguments_after_double_dash_reach_the_command(self):
        arguments = ["plain", "two words", "it's", 'say "hi"', "$HOME", ""]
        if WINDOWS:
            # cmd's echo prints its command line's tail as it came.
            program = self.pack({"a.txt": b"a"}, "--command", "cmd /c echo", "--type", "3")
            code, out, _ = self.start(program, "/Dest=" + host_path(self.work), "--", *arguments)
            self.assert_exit(code, 0, out)
            self.assertIn('plain "two words" it\'s "say \\"hi\\"" $HOME ""', out)
            return
        program = self.pack({"a.txt": b"a"}, "--command", """sh -c 'for a; do echo "[$a]"; done' sh""",
                            "--type", "3")
        code, out, _ = self.start(program, "/Dest=" + host_path(self.work), "--", *arguments,
                                  env=self.env(HOME="/nowhere"))
        self.assert_exit(code, 0, out)
        self.assertIn("".join("[%s]\n" % a for a in arguments), out)
        self.assertIn("Running: sh -c 'for a; do echo \"[$a]\"; done' sh plain 'two words' 'it'\\''s' "
                      "'say \"hi\"' '$HOME' ''\r\n", out)

    def test_switches(self):
        tree = {"a.txt": b"a" * 10, "sub/b.txt": b"b" * 5000, "sub/deeper/c.bin": os.urandom(300)}
        marker = os.path.join(self.root, "ran")
        command = ("cmd /c echo ran> %s" % host_path(marker)) if WINDOWS else "touch '%s'" % marker
        program = self.pack(tree, "--command", command, "--type", "3")
        sep = "\\" if WINDOWS else "/"
        listing = console("          10  a.txt\n" + "       <dir>  sub%s\n" % sep + "        5000  sub%sb.txt\n" % sep +
                          "       <dir>  sub%sdeeper%s\n" % (sep, sep) + "         300  sub%sdeeper%sc.bin\n" % (sep, sep))
        full = {"a.txt", "sub", os.path.join("sub", "b.txt"), os.path.join("sub", "deeper"),
                os.path.join("sub", "deeper", "c.bin")}
        work = host_path(self.work)
        # (switches, exit code, stdout or None, the tree left in work, command ran)
        cases = [
            (["/list"], 0, None, None, False),
            (["-LIST"], 0, None, None, False),
            (["--List"], 0, None, None, False),
            (["--check"], 0, console("OK\n"), None, False),
            (["/noexec", "/Dest=" + work], 0, None, full, False),
            (["--NoExec", "--dest=" + work], 0, None, full, False),
            (["--quiet", "-dest=" + work], 0, "", set(), True),
            (["--target", work, "--noexec"], 0, None, full, False),
            (["/target=" + work, "-noexec"], 0, None, full, False),
        ]
        for switches, expected, stdout, left, ran in cases:
            with self.subTest(switches=switches):
                ins.remove_tree(self.work)
                if os.path.exists(marker):
                    os.unlink(marker)
                code, out, err = self.start(program, *switches)
                self.assert_exit(code, expected, out)
                if "list" in switches[0].lower():
                    self.assertEqual(out, listing)
                if stdout is not None:
                    self.assertEqual(out, stdout)
                if left is None:
                    self.assertFalse(os.path.exists(self.work), "nothing extracted")
                    self.assertEqual(self.made_in_temp(), [], "no working folder made")
                else:
                    self.assertEqual(ins.list_tree(self.work), left)
                self.assertEqual(os.path.exists(marker), ran)
                if "--quiet" in switches:
                    self.assertEqual(err, "", "no progress bars")

    def test_refused_command_lines_change_nothing(self):
        marker = os.path.join(self.root, "ran")
        command = ("cmd /c echo ran> %s" % host_path(marker)) if WINDOWS else "touch '%s'" % marker
        program = self.pack({"a.txt": b"a"}, "--command", command, "--type", "2")
        missing = host_path(os.path.join(self.root, "no-such-response"))
        cases = [
            (["--bogus"], "Unknown switch '--bogus'"),
            (["/Dest=" + host_path(self.work), "-x"], "Unknown switch '-x'"),
            (["--target"], "Unknown switch '--target'"),
            (["/@" + missing], "Unable to read the response file '%s'" % missing),
        ]
        for switches, line in cases:
            with self.subTest(switches=switches):
                code, out, err = self.start(program, *switches)
                self.assert_exit(code, 2, out)
                name = os.path.basename(program)
                self.assertEqual(out, console("%s\nRun '%s --help' to see the switches.\n" % (line, name)))
                self.assertFalse(os.path.exists(self.work))
                self.assertEqual(self.made_in_temp(), [])
                self.assertFalse(os.path.exists(marker), "no command started")
        # After "--" every word is the command's, switches and all.
        code, out, _ = self.start(program, "/Dest=" + host_path(self.work), "--", "--bogus", "/x")
        self.assert_exit(code, 0, out)

    def test_many_failed_files_are_reported_then_counted(self):
        """A folder in the way of each file (as a full disk fails every file
        after it): the first 20 are reported, one line counts the rest."""
        for files in (20, 27):
            with self.subTest(files=files):
                ins.remove_tree(self.work)
                names = ["f%02d.txt" % i for i in range(files)]
                program = self.pack({name: b"x" for name in names}, "--command", "never-started", "--type", "3")
                for name in names:
                    os.makedirs(os.path.join(self.work, name, "in-the-way"))
                code, out, _ = self.start(program, "/Dest=" + host_path(self.work))
                self.assert_exit(code, -1, out)
                reports = re.findall(r"Unable to create file '[^']*(f\d\d\.txt)'", out)
                self.assertEqual(reports, names[:20], out)
                more = re.findall(r"and (\d+) more files could not be written", out)
                self.assertEqual(more, ["7"] if files > 20 else [], out)
                self.assertNotIn("Running", out)

    def test_a_tree_larger_than_the_free_space_is_refused(self):
        """Members whose trailers claim 4 GiB each, thousands of them: more
        than any disk holds, refused before anything is written."""
        payload = ins.Payload()
        for i in range(5000):
            payload.add_file(b"big%04d.bin" % i, b"x", compressed=True)

        def claim(parts):
            for i, member in enumerate(parts["members"]):
                parts["members"][i] = member[:-4] + b"\xff\xff\xff\xff"
        program = self.attach(payload.build(damage=claim))
        code, out, _ = self.start(program, "/Dest=" + host_path(self.work))
        self.assert_exit(code, -1, out)
        self.assertRegex(out, r"Not enough space: \d+ MB needed, \d+ MB free in ")
        self.assertEqual(os.listdir(self.work), [], "nothing written")

    def test_help_lists_every_switch(self):
        program = self.pack({"a.txt": b"a"})
        code, out, err = self.start(program, "--HELP")
        self.assert_exit(code, 0, out)
        for switch in ("/Dest=FOLDER", "--target", "--list", "--check", "--noexec", "--quiet", "/@FILE", "--help",
                       "-- ARGUMENTS", "Exit code"):
            self.assertIn(switch, out)
        self.assertEqual(self.made_in_temp(), [])

    def test_check_names_each_damaged_member(self):
        payload = ins.Payload()
        payload.add_file(b"good.txt", b"g" * 4000, compressed=True)
        payload.add_file(b"bad1.txt", b"x" * 4000, compressed=True)
        payload.add_file(b"bad2.txt", b"y" * 4000, compressed=True)
        payload.add_file(b"bad3.txt", b"z" * 4000, compressed=True)

        def flip(parts):
            # A byte of each stored CRC, and the gzip magic of the last one
            # (the reader would pass such a member through as it is).
            for i, at in ((1, -8), (2, -8), (3, 0)):
                member = bytearray(parts["members"][i])
                member[at] ^= 0x55
                parts["members"][i] = bytes(member)
        program = self.attach(payload.build(damage=flip))
        code, out, _ = self.start(program, "--check")
        self.assert_exit(code, 2, out)
        lines = out.replace("\r\n", "\n").splitlines()
        self.assertEqual([line.split(" (")[0] for line in lines], ["Damaged: bad1.txt", "Damaged: bad2.txt", "Damaged: bad3.txt"])
        self.assertEqual(self.made_in_temp(), [])

    def test_default_working_folder_is_this_runs_own(self):
        """Each run without Dest makes a folder of its own (exclusively), prints
        it, and type 3 removes it; a taken name is left alone."""
        if WINDOWS:
            self.skipTest("the Wine prefix decides its own temporary directory")
        program2 = self.pack({"a.txt": b"a"}, "--command", "true", "--type", "2", name="keep")
        temp = self.temp
        folders = []
        for _ in range(2):
            code, out, _ = self.start(program2)
            self.assert_exit(code, 0, out)
            found = re.search(r"Working folder: (.*)\n", out)
            self.assertIsNotNone(found, out)
            folders.append(found.group(1))
        self.assertEqual(folders[0], os.path.join(temp, "arcexe"))
        self.assertRegex(folders[1], "^" + re.escape(os.path.join(temp, "arcexe-")) + "[a-z0-9]{6}$")
        for folder in folders:
            self.assertEqual(ins.list_tree(folder), {"a.txt"})
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        # A planted name (a link, a shared folder) is never entered.
        ins.remove_tree(folders[0]), ins.remove_tree(folders[1])
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(temp, "arcexe"))
        code, out, _ = self.start(program2)
        self.assert_exit(code, 0, out)
        self.assertEqual(os.listdir(outside), [])
        # Type 3 removes the folder it made, and only that.
        program3 = self.pack({"a.txt": b"a", "d/b.txt": b"b"}, "--command", "true", "--type", "3", name="gone")
        before = set(os.listdir(temp))
        code, out, _ = self.start(program3)
        self.assert_exit(code, 0, out)
        self.assertEqual(set(os.listdir(temp)), before)

    def test_two_runs_at_once_keep_their_own_trees(self):
        if WINDOWS:
            self.skipTest("the barrier below is a POSIX shell script")
        barrier = os.path.join(self.root, "barrier")
        os.makedirs(barrier)
        # Each command waits until both run, checks its tree, and ends.
        script = ("touch \"%s/$$\"; while [ $(ls \"%s\" | wc -l) -lt 2 ]; do sleep 0.02; done; "
                  "cmp -s data/big.bin data/copy.bin && test -f data/sub/b.txt || exit 9" % (barrier, barrier))
        blob = os.urandom(200000)
        program = self.pack({"data/big.bin": blob, "data/copy.bin": blob, "data/sub/b.txt": b"b"},
                            "--command", "sh -c '%s'" % script.replace("'", "'\\''"), "--type", "3")
        runs = [subprocess.Popen(self.command(program), cwd=self.root, env=self.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for _ in range(2)]
        outs = [run.communicate(timeout=120)[0].decode() for run in runs]
        for run, out in zip(runs, outs):
            self.assertEqual(run.returncode, 0, out)
        self.assertEqual(self.made_in_temp(), [], "each run removed its own folder")

    def test_second_user_after_the_first(self):
        prefix = run_as_nobody()
        if not prefix:
            self.skipTest("needs root and setpriv to run as another user")
        os.chmod(self.root, 0o755)
        os.chmod(self.temp, 0o1777)  # a shared temporary directory
        program = self.pack({"a.txt": b"a"}, "--command", "true", "--type", "2")
        os.chmod(program, 0o755)
        code, out, _ = self.start(program)
        self.assert_exit(code, 0, out)
        code, out, _ = self.start(program, prefix=prefix)
        self.assert_exit(code, 0, out)
        mine = [n for n in os.listdir(self.temp) if os.stat(os.path.join(self.temp, n)).st_uid == NOBODY]
        self.assertEqual(len(mine), 1, os.listdir(self.temp))
        self.assertRegex(mine[0], "^arcexe-[a-z0-9]{6}$")

    def test_dest_with_an_unsafe_folder_above_it(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("a POSIX ownership rule, planted as root")
        program = self.pack({"config.txt": b"new"})
        outside = os.path.join(self.root, "outside")
        victim = os.path.join(outside, "app")
        build = os.path.join(self.root, "build")

        def link_of_another_user():
            os.symlink(outside, os.path.join(build, "stage"))
            os.lchown(os.path.join(build, "stage"), NOBODY, NOBODY)

        def folder_of_another_user():
            os.makedirs(os.path.join(build, "stage"))
            os.chown(os.path.join(build, "stage"), NOBODY, NOBODY)

        def writable_by_others():
            os.makedirs(os.path.join(build, "stage"))
            os.chmod(os.path.join(build, "stage"), 0o777)

        def own_link():
            os.symlink(outside, os.path.join(build, "stage"))

        def sticky_shared():
            os.makedirs(os.path.join(build, "stage"))
            os.chmod(os.path.join(build, "stage"), 0o1777)

        # (label, plant, refused)
        cases = [("another user's link", link_of_another_user, True),
                 ("another user's folder", folder_of_another_user, True),
                 ("writable by others", writable_by_others, True),
                 ("a link of our own", own_link, False),
                 ("sticky like /tmp", sticky_shared, False)]
        for label, plant, refused in cases:
            with self.subTest(label):
                ins.remove_tree(build)
                ins.remove_tree(outside)
                os.makedirs(victim)
                with open(os.path.join(victim, "config.txt"), "wb") as f:
                    f.write(b"old")
                os.makedirs(build)
                plant()
                dest = os.path.join(build, "stage", "app")
                code, out, _ = self.start(program, "/Dest=" + dest)
                if refused:
                    self.assert_exit(code, -1, out)
                    self.assertIn("Unable to set current directory '%s'\r\n" % dest, out)
                    self.assertIn("'%s' above it is not safe" % os.path.join(build, "stage"), out)
                    with open(os.path.join(victim, "config.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"old")
                else:
                    self.assert_exit(code, 0, out)
                    with open(os.path.join(dest, "config.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"new")

    def interrupted_run(self, send):
        """Runs a type 3 installer whose command traps the interrupt, sends
        it while the command runs, returns (status, output, trap file)."""
        ready = os.path.join(self.root, "ready")
        trapped = os.path.join(self.root, "trapped")
        for leftover in (ready, trapped):
            if os.path.exists(leftover):
                os.unlink(leftover)
        script = ("trap 'echo trapped > \"%s\"; exit 5' INT TERM HUP; touch \"%s\"; "
                  "while :; do sleep 0.05; done" % (trapped, ready))
        program = self.pack({"a.txt": b"a", "sub/b.txt": b"b"}, "--command",
                            "sh -c '%s'" % script.replace("'", "'\\''"), "--type", "3")
        pid, master = pty.fork()
        if pid == 0:
            os.environ.update(self.env())
            os.chdir(self.root)
            os.execv(program, [program])
        output = b""
        deadline = time.monotonic() + 120
        sent = False
        done, status = 0, 0
        while time.monotonic() < deadline:
            if not sent and os.path.exists(ready):
                send(pid, master)
                sent = True
            readable, _, _ = select.select([master], [], [], 0.05)
            if readable:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                output += chunk
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
        else:
            os.kill(pid, signal.SIGKILL)
        if not done:
            _, status = os.waitpid(pid, 0)
        os.close(master)
        return status, output.decode("latin-1"), trapped

    def test_interrupt_during_a_type3_command(self):
        if WINDOWS:
            self.skipTest("Wine does not deliver console control events to a program started this way")
        cases = [
            ("Ctrl-C at the terminal", signal.SIGINT, lambda pid, master: os.write(master, b"\x03")),
            ("SIGTERM to the installer", signal.SIGTERM, lambda pid, master: os.kill(pid, signal.SIGTERM)),
            ("SIGHUP to the installer", signal.SIGHUP, lambda pid, master: os.kill(pid, signal.SIGHUP)),
        ]
        for label, number, send in cases:
            with self.subTest(label):
                ins.remove_tree(self.temp)
                os.makedirs(self.temp)
                status, out, trapped = self.interrupted_run(send)
                self.assertTrue(os.WIFSIGNALED(status), (status, out))
                self.assertEqual(os.WTERMSIG(status), number, out)
                self.assertTrue(os.path.exists(trapped), "the command had the signal first: " + out)
                self.assertIn("Deleting temp files...", out)
                self.assertEqual(self.made_in_temp(), [], "the tree and the working folder are gone")


if __name__ == "__main__":
    if not e2e.wine_usable():
        print("e2e: Wine (%s) cannot start on this machine; skipped" % e2e.WINE)
        sys.exit(77)
    unittest.main(verbosity=2)
