# Cross build for 64-bit Windows.  The shipped program is the 32-bit build;
# this one runs the same Windows code under 64-bit Wine on machines whose
# kernel cannot start 32-bit programs at all.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
