#!/usr/bin/env python3
"""Builds the seed corpus of the payload fuzz target.

  make_seeds.py ARCPACK OUTDIR

Real payloads: small deterministic trees packed into Linux installers by
arcpack, then taken back out with "arcpack payload".  Hand-made payloads:
layouts the build never writes but a reader must accept or refuse, among
them tables stored as plain bytes (the reader passes data without the gzip
magic through unchanged), which lets the fuzzer mutate the tables directly
instead of breaking a gzip CRC with every change.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

MAGIC = 6810
END_MARKER = 1068


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def gz(data):
    # The build's fixed header: no name, time 0, extra flags 4, OS 10.
    stream = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = stream.compress(data) + stream.flush()
    header = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 4, 10])
    return header + body + u32(zlib.crc32(data)) + u32(len(data))


def gz_extra(data, extra):
    """A gzip stream whose header carries the extra field extra (FEXTRA)."""
    stream = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = stream.compress(data) + stream.flush()
    header = bytes([0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 4, 10]) + struct.pack("<H", len(extra)) + extra
    return header + body + u32(zlib.crc32(data)) + u32(len(data))


def gz_named_tables(data):
    """Tables whose gzip header marks the names as UTF-8."""
    return gz_extra(data, b"An\x01\x00\x01")


def directory_table(texts, pad=0):
    out = u32(len(texts))
    for text in texts:
        raw = text.encode() + b"\0" + b"\0" * pad
        out += u32(len(raw)) + raw
    return out


def file_record(directory, name, offset, size, compressed, attributes=0x20):
    raw = name.encode()[:255]
    return (u32(directory) + raw + b"\0" * (256 - len(raw)) + u32(offset) + u32(size) + u32(compressed)
            + u32(0xD53E8000) + u32(0x01A8E79F) + u32(0x12345678) + u32(0x01D00000)
            + u32(0x9ABCDEF0) + u32(0x01D10000) + u32(attributes))


def payload(files, directories, command=None, command_type=3, pack_tables=gz, pad=0,
            extra_sections=0, command_first=False, table_first=False):
    """files: (directory index, name, data, compressed) in table order."""
    archive = b""
    records = b""
    for directory, name, data, compressed in files:
        member = data if compressed is None else (gz(data) if compressed else data)
        # A member given as it is (None) is flagged when it is a gzip stream.
        flagged = compressed or (compressed is None and member[:2] == b"\x1f\x8b")
        records += file_record(directory, name, len(archive), len(member), 1 if flagged else 0)
        archive += member
    directory_member = pack_tables(directory_table(directories, pad))
    file_member = pack_tables(u32(len(files)) + records)
    directory_offset = len(archive)
    archive += directory_member
    file_offset = len(archive)
    archive += file_member
    archive += u32(END_MARKER) + u32(directory_offset) + u32(file_offset)

    command_bytes = command.encode() if command is not None else None
    sections = []
    if table_first:
        # Section table first, then the archive and the command.
        count = 1 + (command_bytes is not None) + extra_sections
        table_size = 4 + 12 * count
        archive_at = table_size
        body = archive
        command_at = archive_at + len(archive)
        if command_bytes is not None:
            body += command_bytes
        sections.append((1, archive_at, len(archive)))
        if command_bytes is not None:
            sections.append((command_type, command_at, len(command_bytes)))
        sections += [(9, 0, 0)] * extra_sections
        table = u32(len(sections)) + b"".join(u32(t) + u32(o) + u32(s) for t, o, s in sections)
        return table + body + u32(0) + u32(MAGIC)
    if command_first and command_bytes is not None:
        body = command_bytes + archive
        sections.append((1, len(command_bytes), len(archive)))
        sections.append((command_type, 0, len(command_bytes)))
    else:
        body = archive
        sections.append((1, 0, len(archive)))
        if command_bytes is not None:
            sections.append((command_type, len(body), len(command_bytes)))
            body += command_bytes
    sections += [(9, 0xFFFFFFFF, 0xFFFFFFFF)] * extra_sections
    table_at = len(body)
    table = u32(len(sections)) + b"".join(u32(t) + u32(o) + u32(s) for t, o, s in sections)
    return body + table + u32(table_at) + u32(MAGIC)


def plain(data):
    return data


def two_streams(data):
    half = len(data) // 2
    return gz(data[:half]) + gz(data[half:])


def handmade():
    rng = random.Random(6810)
    text = b"".join(b"line %d of a small text file\n" % i for i in range(200))
    noise = bytes(rng.getrandbits(8) for _ in range(700))
    dirs = [".\\", ".\\bin\\", ".\\bin\\sub\\", ".\\docs\\", ".\\empty\\"]
    files = [
        (0, "setup.bat", b"@echo off\r\necho hi\r\n", False),
        (1, "tool.exe", noise, False),
        (2, "data.txt", text, True),
        (3, "readme.txt", b"", False),
        (3, "long-" + "n" * 250, b"x", True),
    ]
    seeds = {
        # The format's worked example: one stored file of 3 bytes.
        "worked_example": payload([(0, "a.txt", b"abc", False)], [".\\"], "a.exe", 3),
        "worked_example_plain_tables": payload([(0, "a.txt", b"abc", False)], [".\\"], "a.exe", 3, plain),
        "tree_gzip_tables": payload(files, dirs, "setup.bat /quiet", 3),
        "tree_plain_tables": payload(files, dirs, "setup.bat /quiet", 2, plain),
        "tree_split_tables": payload(files, dirs, None, 3, two_streams),
        "no_command": payload(files[:2], dirs[:2], None, 3, plain),
        "empty_command": payload(files[:1], dirs[:1], "", 3, plain),
        "ignored_records": payload(files[:2], dirs[:2], "run", 2, plain, extra_sections=2),
        "command_first": payload(files, dirs, "run.exe", 3, plain, command_first=True),
        "table_first": payload(files, dirs, "run.exe", 2, plain, table_first=True),
        "padded_directories": payload(files[:3], dirs[:3], "x", 3, plain, pad=5),
        "empty_tree": payload([], [".\\"], None, 3, plain),
        "member_two_streams": payload([(0, "two", gz(text[:300]) + gz(text[300:]), None)], [".\\"], None, 3, plain),
        "member_trailing_bytes": payload([(0, "tail", gz(text) + b"not gzip", None)], [".\\"], None, 3, plain),
        "member_without_magic": payload([(0, "raw", b"plain bytes flagged compressed", None)], [".\\"], None, 3,
                                        plain),
        "only_trailer": u32(0) + u32(MAGIC),
        # This project's header extension, hand-made: a mode, a link, a
        # name-encoding mark, an unknown subfield and a cut extra field.
        "extension_members": payload([(0, "mode", gz_extra(b"x" * 50, b"Au" + u32(4)[:2] + u32(0o100755)), None),
                                      (0, "link", gz_extra(b"target", b"Au" + u32(4)[:2] + u32(0o120777)), None),
                                      (0, "odd", gz_extra(b"y", b"Zz" + u32(3)[:2] + b"abc" + b"Au\x02\x00"), None)],
                                     [".\\"], None, 3, gz_named_tables),
        "extension_cut": payload([(0, "cut", gz_extra(b"z", b"Au" + u32(200)[:2] + u32(0o100644)), None)],
                                 [".\\"], None, 3),
    }
    # Table amplification: shapes whose checks once cost more than their
    # tables (folder keys rebuilt piece by piece, paths copied per record,
    # folder chains reopened per folder), and names that are one entry.
    chain = [".\\"]
    for _ in range(600):
        chain.append(chain[-1] + "d\\")
    seeds["amplify_folder_chain"] = payload([(len(chain) - 1, "f", b"x", False), (300, "g", b"", False)], chain,
                                            None, 3)
    deep = [".\\"]
    for _ in range(15):
        deep.append(deep[-1] + "n" * 255 + "\\")
    seeds["amplify_records_in_deep_folder"] = payload([(15, "f%d" % i, b"", False) for i in range(300)], deep,
                                                      None, 3)
    seeds["amplify_one_folder_many_times"] = payload([(2000, "f", b"y", False)], [".\\"] + [".\\a\\"] * 2000,
                                                     None, 3)
    seeds["amplify_path_over_the_limit"] = payload([], chain + [chain[-1] + "e" * 200 + "\\"] * 4, None, 3)
    seeds["names_folder_and_file"] = payload([(0, "sub", b"", False)], [".\\", ".\\sub\\"], None, 3)
    seeds["names_case_and_short"] = payload(
        [(0, "LongFileName.txt", b"", False), (0, "LONGFI~1.TXT", b"", False), (0, "readme", b"", False),
         (0, "README", b"", False)], [".\\"], None, 3)
    seeds["names_zero_table_bomb"] = payload([], [".\\"], None, 3, pack_tables=lambda data: gz(data + bytes(8 << 20)))
    # A flagged member that is not gzip needs its record flag set by hand.
    raw = bytearray(seeds["member_without_magic"])
    at = raw.find(b"raw\0")
    raw[at + 264:at + 268] = u32(1)
    seeds["member_without_magic"] = bytes(raw)
    return seeds


def make_trees(root):
    rng = random.Random(1068)

    def write(path, data, mode=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)

    trees = {}
    nested = os.path.join(root, "nested")
    for d in range(3):
        for f in range(3):
            size = rng.randrange(0, 400)
            data = bytes(rng.getrandbits(8) for _ in range(size)) if f == 2 else b"word " * (size // 5)
            write(os.path.join(nested, "d%d" % d, "s%d" % (d % 2), "f%d.dat" % f), data)
    os.makedirs(os.path.join(nested, "empty", "deeper"), exist_ok=True)
    write(os.path.join(nested, "read only.txt"), b"cannot write\n", 0o444)
    write(os.path.join(nested, "run.sh"), b"#!/bin/sh\necho ok\n", 0o755)
    # Links and modes travel in the gzip header's extra field of a member.
    write(os.path.join(nested, "tool"), b"\x7fELF no shebang", 0o750)
    os.symlink("run.sh", os.path.join(nested, "run-link"))
    os.symlink("no/such/target", os.path.join(nested, "dangling"))
    os.symlink("d0", os.path.join(nested, "folder-link"))
    write(os.path.join(nested, "zero"), b"")
    write(os.path.join(nested, "n" * 200 + ".txt"), b"long name\n")
    trees["nested"] = nested

    single = os.path.join(root, "single")
    write(os.path.join(single, "only.txt"), b"".join(b"%05d\n" % i for i in range(1500)))
    trees["single"] = single

    empty = os.path.join(root, "empty")
    os.makedirs(empty, exist_ok=True)
    trees["empty"] = empty
    return trees


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_seeds.py ARCPACK OUTDIR")
    arcpack, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = os.path.join(out, ".trees")
    shutil.rmtree(work, ignore_errors=True)
    trees = make_trees(work)
    here = os.path.dirname(os.path.abspath(__file__))
    sample = os.path.join(here, "..", "examples", "sample")
    if os.path.isdir(sample):
        trees["sample"] = sample

    variants = [
        ("cmd3", ["--command", "setup.sh", "--type", "3"]),
        ("cmd2", ["--command", "run.sh --flag", "--type", "2"]),
        ("nocmd", []),
        ("emptycmd_stored", ["--command", "", "--level", "0"]),
    ]
    made = 0
    for tree_name, folder in sorted(trees.items()):
        for variant, options in variants:
            installer = os.path.join(work, "%s_%s.run" % (tree_name, variant))
            seed = os.path.join(out, "arcpack_%s_%s" % (tree_name, variant))
            subprocess.run([arcpack] + options + [folder, "-o", installer], check=True, stdout=subprocess.DEVNULL)
            subprocess.run([arcpack, "payload", installer, "-o", seed], check=True, stdout=subprocess.DEVNULL)
            made += 1
    shutil.rmtree(work, ignore_errors=True)
    for name, data in sorted(handmade().items()):
        with open(os.path.join(out, "hand_" + name), "wb") as f:
            f.write(data)
        made += 1
    print("seeds: %d payloads in %s" % (made, out))


if __name__ == "__main__":
    main()
