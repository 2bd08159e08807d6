#!/usr/bin/env bash
# Runs a 32-bit x86 Linux test program (the i386 build) under qemu-i386 user
# emulation, for kernels that start no 32-bit program themselves.  Tests
# that start the program again (child processes) need the kernel to hand
# those to qemu-i386 too, so where it can, the wrapper registers qemu-i386
# for 32-bit x86 programs with binfmt_misc in a user and mount namespace of
# its own (Linux 6.7 and later): the registration is seen by this program
# and its children only, never by the rest of the machine.  Elsewhere the
# program runs under qemu-i386 directly and such tests cannot start their
# children.
#   qemu-i386-run.sh PROGRAM ARGS...
set -u
qemu="$(command -v qemu-i386)" || { echo "qemu-i386-run: qemu-i386 is missing (qemu-user)" >&2; exit 1; }
if [[ "${1:-}" == --in-namespace ]]; then
    shift
    misc=/proc/sys/fs/binfmt_misc
    # The ELF header of a 32-bit x86 executable or shared object.
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    if mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null &&
        printf ':arcexe-i386:M::%s:%s:%s:F\n' "$magic" "$mask" "$qemu" >"$misc/register" 2>/dev/null; then
        exec "$@"
    fi
    exec "$qemu" "$@"
fi
if unshare --user --map-root-user --mount true 2>/dev/null; then
    exec unshare --user --map-root-user --mount "$0" --in-namespace "$@"
fi
exec "$qemu" "$@"
