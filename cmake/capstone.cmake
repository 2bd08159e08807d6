# Capstone for the crash report's disassembly.  Natively Debian's
# libcapstone-dev.  The Windows builds cross-build Capstone from Debian's
# source package (scripts/setup.sh unpacks it into ARCEXE_CAPSTONE_SOURCE)
# with the build's own mingw toolchain: a static library with the x86
# decoder only, built once per build tree under capstone/.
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
    set(ARCEXE_CAPSTONE_SOURCE /usr/local/src/arcexe/capstone CACHE PATH
        "Capstone sources (Debian's source package, unpacked by scripts/setup.sh) for the Windows builds")
    if(EXISTS ${ARCEXE_CAPSTONE_SOURCE}/CMakeLists.txt)
        include(ExternalProject)
        set(_capstone_prefix ${CMAKE_BINARY_DIR}/capstone)
        set(_capstone_library ${_capstone_prefix}/lib/libcapstone.a)
        ExternalProject_Add(capstone_mingw
            SOURCE_DIR ${ARCEXE_CAPSTONE_SOURCE}
            PREFIX ${_capstone_prefix}
            INSTALL_DIR ${_capstone_prefix}
            CMAKE_ARGS
                -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
                -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
                -DCMAKE_INSTALL_LIBDIR=lib
                -DCMAKE_POLICY_DEFAULT_CMP0048=NEW
                -DCMAKE_WARN_DEPRECATED=OFF
                -DCAPSTONE_ARCHITECTURE_DEFAULT=OFF
                -DCAPSTONE_X86_SUPPORT=ON
                -DCAPSTONE_BUILD_STATIC=ON
                -DCAPSTONE_BUILD_SHARED=OFF
                -DCAPSTONE_BUILD_TESTS=OFF
                -DCAPSTONE_BUILD_CSTOOL=OFF
                -DCAPSTONE_BUILD_DIET=OFF
            BUILD_BYPRODUCTS ${_capstone_library}
            UPDATE_COMMAND ""
            LOG_CONFIGURE ON
            LOG_BUILD ON
            LOG_INSTALL ON)
        # The include folder must exist when the imported target is defined.
        file(MAKE_DIRECTORY ${_capstone_prefix}/include)
        add_library(arcexe_capstone STATIC IMPORTED)
        set_target_properties(arcexe_capstone PROPERTIES IMPORTED_LOCATION ${_capstone_library}
                              INTERFACE_INCLUDE_DIRECTORIES ${_capstone_prefix}/include)
        add_dependencies(arcexe_capstone capstone_mingw)
        set(ARCEXE_CAPSTONE_TARGET arcexe_capstone)
    else()
        message(WARNING "Capstone sources not found in ${ARCEXE_CAPSTONE_SOURCE} (run scripts/setup.sh)")
    endif()
endif()
if(NOT ARCEXE_CAPSTONE_TARGET)
    message(STATUS "Capstone: not found, crash reports carry no disassembly")
endif()
