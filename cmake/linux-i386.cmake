# Cross build for 32-bit x86 Linux: the 32-bit data model (32-bit long and
# pointers, as in the shipped Windows program) tested on machines that
# cannot start 32-bit Windows programs.  Debian's i686-linux-gnu cross
# compiler with the i386 multiarch libraries (zlib1g-dev:i386,
# libcapstone-dev:i386).  Programs are linked statically and run under
# qemu-i386 user emulation (qemu-i386-run.sh), which works where the kernel
# itself refuses 32-bit programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER   i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Libraries come from /usr/lib/i386-linux-gnu, never the host's x86-64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-i386-run.sh)
