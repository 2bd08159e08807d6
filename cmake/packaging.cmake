# The Debian package of arcpack: `cpack --preset package` (or `cpack -G DEB`
# in an optimised build) after building the win32 preset, whose Windows stub
# the package carries.  It installs the layout of `cmake --install` under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME arcpack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "arcexe")
set(CPACK_PACKAGE_CONTACT "arcexe maintainers <arcexe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build self-extracting installers for Windows and Linux")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "arcpack packs a folder into a self-extracting installer: a 32-bit Windows\nconsole program or a static Linux program that unpacks the tree with its\ntimes and attributes and starts a setup command. It also lists, verifies\nand signs (Authenticode, through osslsigncode) installers.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS osslsigncode)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
