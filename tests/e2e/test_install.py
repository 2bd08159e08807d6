"""End-to-end tests of arcpack as installed: `cmake --install` into a scratch
prefix, the installed arcpack run from another folder, the stubs it finds,
and signed Windows installers.

Environment:
  ARCPACK_BUILD_DIR  the native build to install
  CMAKE              the cmake program
  WINDOWS_STUB       (Windows build) the stub of that build, packed with
                     --stub and run under Wine (WINE_LOADER)
  E2E_SCRATCH        a folder for scratch trees
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer as ins  # noqa: E402

BUILD_DIR = os.environ["ARCPACK_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE", "cmake")
WINDOWS_STUB = os.environ.get("WINDOWS_STUB")  # set when Windows installers are run here
WINE = os.environ.get("WINE_LOADER", "wine")
TREE = {
    "setup.sh": b"#!/bin/sh\necho installed\n",
    "docs/readme.txt": b"read me " * 500,
    "data/blob.bin": bytes(range(256)) * 40,
    "empty": None,
}


def scratch(prefix):
    base = os.environ.get("E2E_SCRATCH") or None
    if base:
        os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Installed(unittest.TestCase):
    """One installation for the whole class; each test in its own folder."""

    @classmethod
    def setUpClass(cls):
        cls.top = scratch("install-")
        cls.prefix = os.path.join(cls.top, "prefix")
        result = ins.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix], timeout=300)
        assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
        cls.arcpack = os.path.join(cls.prefix, "bin", "arcpack")
        cls.stubs = os.path.join(cls.prefix, "lib", "arcexe")
        cls.has_windows = os.path.exists(os.path.join(cls.stubs, "arcexe.exe"))

    @classmethod
    def tearDownClass(cls):
        ins.remove_tree(cls.top)

    def setUp(self):
        self.root = tempfile.mkdtemp(dir=self.top)
        self.elsewhere = os.path.join(self.root, "elsewhere")  # the working folder of every run
        os.makedirs(self.elsewhere)
        ins.make_tree(os.path.join(self.elsewhere, "app"), TREE)

    def run_arcpack(self, *args, program=None, env=None):
        result = ins.run([program or self.arcpack, *args], cwd=self.elsewhere, env=env)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def pack(self, *args, **kwargs):
        code, out, err = self.run_arcpack("-q", *args, **kwargs)
        self.assertEqual(code, 0, err)

    def assert_extracted(self, dest):
        self.assertEqual(ins.list_tree(dest), ins.list_tree(os.path.join(self.elsewhere, "app")))
        self.assertEqual(read(os.path.join(dest, "docs", "readme.txt")), TREE["docs/readme.txt"])
        self.assertEqual(read(os.path.join(dest, "data", "blob.bin")), TREE["data/blob.bin"])

    def run_windows(self, program, dest):
        """Runs a Windows installer under Wine; False when Wine cannot start here."""
        command = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "wine-run.sh"),
                   program, "/Dest=Z:" + dest.replace("/", "\\")]
        result = ins.run(command, cwd=self.elsewhere, timeout=300)
        if result.returncode == 77:
            return False
        self.assertEqual(result.returncode, 0, result.stdout.decode("latin-1") + result.stderr.decode("latin-1"))
        return True

    # ------------------------------------------------------------ layout
    def test_layout_and_version(self):
        self.assertTrue(os.access(self.arcpack, os.X_OK))
        linux_stub = os.path.join(self.stubs, "arcexe")
        self.assertTrue(os.access(linux_stub, os.X_OK))
        # The shipped Linux stub is optimised and static, whatever build made it.
        ldd = ins.run(["ldd", linux_stub])
        self.assertIn("not a dynamic executable", (ldd.stdout + ldd.stderr).decode())
        self.assertTrue(os.path.exists(os.path.join(self.prefix, "share", "man", "man1", "arcpack.1.gz")))

        code, out, _ = self.run_arcpack("--version")
        self.assertEqual(code, 0)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^arcpack \d+\.\d+\.\d+$")
        self.assertEqual(lines[1], "Linux stub: " + os.path.realpath(linux_stub))
        if self.has_windows:
            self.assertEqual(lines[2], "Windows stub: " + os.path.realpath(os.path.join(self.stubs, "arcexe.exe")))

    def test_stub_lookup_order(self):
        """The installed stubs first, then those beside arcpack; --stub wins."""
        beside = os.path.join(self.root, "beside")
        os.makedirs(beside)
        alone = os.path.join(beside, "arcpack")
        shutil.copy2(self.arcpack, alone)
        code, out, _ = self.run_arcpack("--version", program=alone)
        self.assertIn("Linux stub: not found (looked for ", out)

        code, _, err = self.run_arcpack("app", "-o", "setup", program=alone)
        self.assertEqual(code, 1)
        self.assertIn("cannot find the Linux stub", err)
        self.assertFalse(os.path.exists(os.path.join(self.elsewhere, "setup")))

        shutil.copy2(os.path.join(self.stubs, "arcexe"), os.path.join(beside, "arcexe"))
        code, out, _ = self.run_arcpack("--version", program=alone)
        self.assertIn("Linux stub: " + os.path.join(os.path.realpath(beside), "arcexe"), out)

        # A layout of its own wins over the file beside it.
        lib = os.path.join(self.root, "lib", "arcexe")
        os.makedirs(lib)
        shutil.copy2(os.path.join(self.stubs, "arcexe"), os.path.join(lib, "arcexe"))
        code, out, _ = self.run_arcpack("--version", program=alone)
        self.assertIn("Linux stub: " + os.path.join(os.path.realpath(lib), "arcexe"), out)

        # --stub wins over both: the installer starts with that program.
        other = os.path.join(self.root, "other-stub")
        shutil.copy2(os.path.join(self.stubs, "arcexe"), other)
        with open(other, "ab") as f:
            f.write(b"marker of the other stub")
        self.pack("--stub", other, "app", "-o", "setup", program=alone)
        self.assertTrue(read(os.path.join(self.elsewhere, "setup")).startswith(read(other)))

    # ------------------------------------------------------------ packing from the installed tool
    def test_installed_arcpack_packs_for_both_targets(self):
        self.pack("--command", "sh setup.sh", "--type", "2", "app", "-o", "setup")
        dest = os.path.join(self.root, "linux")
        result = ins.run([os.path.join(self.elsewhere, "setup"), "/Dest=" + dest], cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        self.assert_extracted(dest)

        if self.has_windows:
            self.pack("app", "-o", "setup.exe")
            code, out, err = self.run_arcpack("verify", "setup.exe")
            self.assertEqual(code, 0, out + err)
            self.assertIn("sound windows payload: 3 files, 4 folders", out)
        if WINDOWS_STUB:
            self.pack("--stub", WINDOWS_STUB, "--command", "", "app", "-o", "setup64.exe")
            dest = os.path.join(self.root, "windows")
            if not self.run_windows(os.path.join(self.elsewhere, "setup64.exe"), dest):
                self.skipTest("Wine cannot start here")
            self.assert_extracted(dest)

    # ------------------------------------------------------------ signing
    def make_signer(self):
        """A self-signed certificate and an encrypted key, and a recording
        osslsigncode in front of the real one."""
        folder = os.path.join(self.root, "signer")
        os.makedirs(folder)
        self.password = "pw-" + os.urandom(6).hex()
        self.cert = os.path.join(folder, "cert.pem")
        self.key = os.path.join(folder, "key.pem")
        self.passfile = os.path.join(folder, "key.pass")
        with open(self.passfile, "w") as f:
            f.write(self.password + "\n")
        result = ins.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                          "/CN=arcexe test signer/O=arcexe tests", "-keyout", self.key, "-out", self.cert,
                          "-passout", "file:" + self.passfile])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        bin_dir = os.path.join(folder, "bin")
        os.makedirs(bin_dir)
        self.argv_log = os.path.join(folder, "argv.log")
        real = shutil.which("osslsigncode")
        self.assertIsNotNone(real, "osslsigncode is installed by scripts/setup.sh")
        wrapper = os.path.join(bin_dir, "osslsigncode")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nexec "%s" "$@"\n' % (self.argv_log, real))
        os.chmod(wrapper, 0o755)
        env = dict(os.environ)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        return env

    def sign_options(self):
        return ["--sign-cert", self.cert, "--sign-key", self.key, "--sign-pass-file", self.passfile]

    def test_signed_installer(self):
        if not self.has_windows and not WINDOWS_STUB:
            self.skipTest("no Windows stub in this build")
        env = self.make_signer()
        stub = ["--stub", WINDOWS_STUB] if WINDOWS_STUB else []
        code, out, err = self.run_arcpack("--command", "", "--store", "*.bin", *stub, *self.sign_options(), "app",
                                          "-o", "signed.exe", env=env)
        self.assertEqual(code, 0, err)
        signed = os.path.join(self.elsewhere, "signed.exe")

        # Secrets stay in their files: not on the child's command line, not in a message.
        argv = read(self.argv_log).decode()
        key_body = read(self.key).decode().splitlines()[1]
        for secret in (self.password, key_body):
            self.assertNotIn(secret, argv)
            self.assertNotIn(secret, out + err)
        self.assertNotIn("-pass\n", argv)
        self.assertNotIn("-ts\n", argv, "no time-stamp server, no network")
        self.assertNotIn("-t\n", argv)

        result = ins.run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", signed])
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        code, out, err = self.run_arcpack("verify", "--ca-file", self.cert, "signed.exe", env=env)
        self.assertEqual(code, 0, out + err)
        self.assertIn("sound windows payload: 3 files, 4 folders", out)
        self.assertIn("signature sound, signed by /CN=arcexe test signer/O=arcexe tests", out)
        # Untrusted root: refused, and says who signed.
        code, out, _ = self.run_arcpack("verify", "signed.exe", env=env)
        self.assertEqual(code, 1)
        self.assertIn("signature is NOT sound (signed by /CN=arcexe test signer", out)

        if WINDOWS_STUB:
            dest = os.path.join(self.root, "signed-run")
            if self.run_windows(signed, dest):
                self.assert_extracted(dest)

        # One byte of a stored member changed after signing: the member's
        # CRC-32 and the signature both refuse it.
        data = bytearray(read(signed))
        at = data.find(TREE["data/blob.bin"][:256])
        self.assertGreater(at, 0)
        data[at + 10] ^= 0xFF
        tampered = os.path.join(self.elsewhere, "tampered.exe")
        with open(tampered, "wb") as f:
            f.write(data)
        code, out, _ = self.run_arcpack("verify", "--ca-file", self.cert, "tampered.exe", env=env)
        self.assertEqual(code, 1)
        self.assertIn("payload is NOT sound: member of file record", out)
        self.assertIn("signature is NOT sound", out)
        self.assertIn("changed after it was signed", out)

    def test_signing_refusals(self):
        env = self.make_signer()
        cases = [
            ("Linux installer", ["--target", "linux"] + self.sign_options(), "only Windows installers are signed"),
            ("key without certificate", ["--target", "windows", "--sign-key", self.key], "needs both"),
            ("missing key", ["--target", "windows", "--sign-cert", self.cert, "--sign-key",
                             os.path.join(self.root, "none.pem")], "cannot read the signing key"),
            ("wrong password", ["--target", "windows", "--sign-cert", self.cert, "--sign-key", self.key,
                                "--sign-pass-file", self.cert], "signing failed"),
        ]
        # Without a Windows stub arcpack stops at finding it, before the
        # signing options are read.
        if not self.has_windows:
            cases = cases[:1]
        for label, options, message in cases:
            with self.subTest(label):
                code, out, err = self.run_arcpack(*options, "app", "-o", "refused", env=env)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertNotIn(self.password, out + err)
                self.assertEqual([n for n in os.listdir(self.elsewhere) if n.startswith("refused")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
