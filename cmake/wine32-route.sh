#!/usr/bin/env bash
# Runs COMMAND where 32-bit x86 Linux programs start even on a kernel that
# refuses them: in a user and mount namespace of its own, binfmt_misc hands
# every 32-bit x86 executable to the project's qemu-i386 (scripts/setup.sh
# puts it in /usr/local/lib/arcexe/qemu; bookworm's own mis-runs Wine's
# threads).  32-bit Wine and every program it starts run so; the
# registration is seen by COMMAND and its children only (Linux 6.7 and
# later), never by the rest of the machine.
#   wine32-route.sh COMMAND ARGS...
#   wine32-route.sh --check    exit 0 when the route can be set up here
set -u
qemu="${ARCEXE_QEMU_I386:-/usr/local/lib/arcexe/qemu/qemu-i386}"
if [[ "${1:-}" == --in-namespace ]]; then
    shift
    misc=/proc/sys/fs/binfmt_misc
    # The ELF header of a 32-bit x86 executable or shared object.
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    # F: the kernel opens qemu now, so it is found from any mount view.
    mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null &&
        printf ':arcexe-i386:M::%s:%s:%s:F\n' "$magic" "$mask" "$qemu" >"$misc/register" 2>/dev/null ||
        { echo "wine32-route: binfmt_misc cannot be registered in a user namespace here" >&2; exit 1; }
    if [[ "${1:-}" == --check ]]; then
        exit 0
    fi
    exec "$@"
fi
if [[ ! -x $qemu ]]; then
    echo "wine32-route: $qemu is missing (scripts/setup.sh fetches it)" >&2
    exit 1
fi
exec unshare --user --map-root-user --mount "$0" --in-namespace "$@"
