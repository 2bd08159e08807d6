"""Helpers of the end-to-end tests: build trees, pack and run installers,
craft raw payloads, read a payload back."""

import gzip
import os
import shutil
import struct
import subprocess
import zlib

EPOCH_DIFFERENCE = 116444736000000000  # 1601 to 1970 in 100 ns
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x0A])


def filetime_of_ns(ns):
    return ns // 100 + EPOCH_DIFFERENCE


def ns_of_filetime(filetime):
    return (filetime - EPOCH_DIFFERENCE) * 100


def gzip_member(data, level=9):
    """One gzip stream with the build's fixed header."""
    deflate = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
    body = deflate.compress(data) + deflate.flush()
    return GZIP_HEADER + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def huge_gzip_member(size):
    """A gzip stream of size zero bytes, made in pieces (a table over a cap)."""
    deflate = zlib.compressobj(1, zlib.DEFLATED, -zlib.MAX_WBITS)
    chunk = bytes(1 << 20)
    body = b"".join(deflate.compress(chunk) for _ in range(size >> 20)) + deflate.flush()
    crc = 0
    for _ in range(size >> 20):
        crc = zlib.crc32(chunk, crc)
    return GZIP_HEADER + body + struct.pack("<II", crc, size & 0xFFFFFFFF)


class Payload:
    """A payload made by hand, for layouts the installer build never makes."""

    def __init__(self):
        self.directories = [b".\\"]
        self.files = []  # (dir index, name bytes, content, compressed, times, attributes)
        self.command = None
        self.command_type = 3

    def add_file(self, name, content, directory=0, compressed=False, attributes=0x20,
                 times=(0x01D00000_00000000, 0x01D00000_00000000, 0x01D00000_00000000), member=None):
        self.files.append(dict(directory=directory, name=name, content=content, compressed=compressed,
                               attributes=attributes, times=times, member=member))

    def directory_table(self):
        table = struct.pack("<I", len(self.directories))
        for text in self.directories:
            table += struct.pack("<I", len(text) + 1) + text + b"\0"
        return table

    def build(self, damage=None):
        """Returns the payload bytes; damage(parts) may change the parts dict
        (members, records, directory_table, end_record, ...) before assembly."""
        members = []
        records = []
        offset = 0
        for f in self.files:
            member = f["member"]
            if member is None:
                member = gzip_member(f["content"]) if f["compressed"] else f["content"]
            name = f["name"][:256].ljust(256, b"\0")
            c, a, w = f["times"]
            records.append(struct.pack("<I", f["directory"]) + name +
                           struct.pack("<IIIQQQI", offset, len(member), 1 if f["compressed"] else 0, c, a, w,
                                       f["attributes"]))
            members.append(member)
            offset += len(member)
        parts = dict(members=members, records=records, directory_table=self.directory_table())
        if damage:
            damage(parts)
        body = b"".join(parts["members"])
        directory_member = parts.get("directory_member") or gzip_member(parts["directory_table"])
        file_table = parts.get("file_table") or (struct.pack("<I", len(parts["records"])) +
                                                 b"".join(parts["records"]))
        file_member = parts.get("file_member") or gzip_member(file_table)
        directory_offset = len(body)
        file_offset = directory_offset + len(directory_member)
        end_record = parts.get("end_record") or struct.pack("<III", 1068, directory_offset, file_offset)
        archive = body + directory_member + file_member + end_record
        out = archive
        sections = [(1, 0, len(archive))]
        if self.command is not None:
            sections.append((self.command_type, len(out), len(self.command)))
            out += self.command
        table_offset = len(out)
        out += struct.pack("<i", len(sections)) + b"".join(struct.pack("<III", *s) for s in sections)
        out += struct.pack("<II", table_offset, 6810)
        return out


def read_payload(data):
    """Parses a sound payload: (directories, records, command type, command)."""
    table_offset, magic = struct.unpack_from("<II", data, len(data) - 8)
    assert magic == 6810
    count = struct.unpack_from("<i", data, table_offset)[0]
    sections = [struct.unpack_from("<III", data, table_offset + 4 + 12 * i) for i in range(count)]
    _, archive_offset, archive_size = sections[0]
    archive = data[archive_offset:archive_offset + archive_size]
    marker, directory_offset, file_offset = struct.unpack_from("<III", archive, archive_size - 12)
    assert marker == 1068
    directory_table = gzip.decompress(archive[directory_offset:file_offset])
    file_table = gzip.decompress(archive[file_offset:archive_size - 12])
    directories = []
    at = 4
    for _ in range(struct.unpack_from("<I", directory_table)[0]):
        length = struct.unpack_from("<I", directory_table, at)[0]
        directories.append(directory_table[at + 4:at + 4 + length].split(b"\0")[0].decode())
        at += 4 + length
    records = []
    for i in range(struct.unpack_from("<I", file_table)[0]):
        raw = file_table[4 + 300 * i:4 + 300 * (i + 1)]
        directory = struct.unpack_from("<I", raw)[0]
        name = raw[4:260].split(b"\0")[0].decode()
        offset, size, compressed, c, a, w, attributes = struct.unpack_from("<IIIQQQI", raw, 260)
        records.append(dict(directory=directory, name=name, path=directories[directory] + name, offset=offset,
                            size=size, compressed=compressed, creation=c, access=a, write=w,
                            attributes=attributes))
    command = None
    command_type = 0
    if count >= 2:
        command_type, command_offset, command_size = sections[1]
        command = data[command_offset:command_offset + command_size]
    return directories, records, command_type, command


def make_tree(root, spec):
    """spec: {relative path: bytes, or None for a folder}."""
    os.makedirs(root, exist_ok=True)
    for path, content in spec.items():
        full = os.path.join(root, path)
        if content is None:
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)


def list_tree(root):
    """Every file and folder below root, relative, with '/' separators."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def make_writable(root):
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)


def remove_tree(root):
    if os.path.exists(root):
        make_writable(root)
        shutil.rmtree(root, ignore_errors=True)


def run(args, cwd=None, env=None, timeout=120):
    return subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
