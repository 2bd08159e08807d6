# Capstone for the crash report's disassembly.  Natively Debian's
# libcapstone-dev; for the Windows builds a copy built with the mingw
# compiler from Debian's source package (scripts/setup.sh fetches it into
# build/capstone-src), x86 only, cached under build/capstone-<triple>.
# Sets ARCEXE_CAPSTONE_TARGET, empty when there is none (the report then
# has no instruction lines).
set(ARCEXE_CAPSTONE_TARGET "")
if(NOT WIN32)
    # The static archive: the shipped stub links statically (and takes
    # nothing of it, since it never installs the translator).
    find_path(ARCEXE_CAPSTONE_INCLUDE capstone/capstone.h)
    find_library(ARCEXE_CAPSTONE_LIBRARY NAMES libcapstone.a capstone)
    if(ARCEXE_CAPSTONE_INCLUDE AND ARCEXE_CAPSTONE_LIBRARY)
        add_library(arcexe_capstone UNKNOWN IMPORTED)
        set_target_properties(arcexe_capstone PROPERTIES IMPORTED_LOCATION ${ARCEXE_CAPSTONE_LIBRARY}
                              INTERFACE_INCLUDE_DIRECTORIES ${ARCEXE_CAPSTONE_INCLUDE})
        set(ARCEXE_CAPSTONE_TARGET arcexe_capstone)
    endif()
else()
    include(${CMAKE_CURRENT_LIST_DIR}/capstone-mingw.cmake OPTIONAL RESULT_VARIABLE _capstone_mingw)
endif()
if(NOT ARCEXE_CAPSTONE_TARGET)
    message(STATUS "Capstone: not found, crash reports carry no disassembly")
endif()
