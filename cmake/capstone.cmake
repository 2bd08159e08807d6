# Capstone for the crash report's disassembly.  Natively Debian's
# libcapstone-dev; for the Windows builds a copy built with the mingw
# compiler from Debian's source package (scripts/setup.sh fetches it into
# build/capstone-src), x86 only, cached under build/capstone-<triple>.
# Sets ARCEXE_CAPSTONE_TARGET, empty when there is none (the report then
# has no instruction lines).
set(ARCEXE_CAPSTONE_TARGET "")
if(NOT WIN32)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
        pkg_check_modules(CAPSTONE IMPORTED_TARGET capstone)
        if(CAPSTONE_FOUND)
            set(ARCEXE_CAPSTONE_TARGET PkgConfig::CAPSTONE)
        endif()
    endif()
else()
    include(${CMAKE_CURRENT_LIST_DIR}/capstone-mingw.cmake OPTIONAL RESULT_VARIABLE _capstone_mingw)
endif()
if(NOT ARCEXE_CAPSTONE_TARGET)
    message(STATUS "Capstone: not found, crash reports carry no disassembly")
endif()
