# Installing and packaging the library: versioned soname, headers under
# include/tarvik/, pkg-config and CMake package files, the tool with its man
# page, and Debian packages (libtarvik0, libtarvik-dev, tarvik) through CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A name exported by the released .so.0 must stay exported: hosts linked
# against it would no longer load. Adding names is fine.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/abi/libtarvik.so.${PROJECT_VERSION_MAJOR}.exports released_exports)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/abi/libtarvik.so.${PROJECT_VERSION_MAJOR}.exports)
set(current_exports)
foreach(line IN LISTS export_lines)
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
    list(APPEND current_exports ${line})
  endif()
endforeach()
set(missing_exports)
foreach(name IN LISTS released_exports)
  string(STRIP "${name}" name)
  if(NOT name STREQUAL "" AND NOT name IN_LIST current_exports)
    list(APPEND missing_exports ${name})
  endif()
endforeach()
if(missing_exports)
  message(FATAL_ERROR "include/exports.txt no longer lists names libtarvik.so.${PROJECT_VERSION_MAJOR} "
                      "exports: ${missing_exports}. Restore them, or raise the SOVERSION and start "
                      "packaging/abi/ afresh.")
endif()

set_target_properties(tarvik PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_compile_definitions(tarvik_objects PRIVATE TARVIK_VERSION_STRING="${PROJECT_VERSION}")
# Calls from the library to its own exported functions bind inside it: a host
# function of the same name (my_syslog, makewt, ...) never takes them over.
target_link_options(tarvik PRIVATE -Wl,-Bsymbolic-functions)

# ---- install -----------------------------------------------------------------
install(TARGETS tarvik EXPORT TarvikTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
file(GLOB public_headers ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik COMPONENT dev)

set(TARVIK_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/tarvik.pc.in ${CMAKE_BINARY_DIR}/tarvik.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarvik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvik)
install(EXPORT TarvikTargets NAMESPACE Tarvik:: DESTINATION ${cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/TarvikConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/TarvikConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TarvikConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TarvikConfig.cmake ${CMAKE_BINARY_DIR}/TarvikConfigVersion.cmake
        DESTINATION ${cmake_dir} COMPONENT dev)

set_target_properties(tarvik_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS tarvik_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${CMAKE_SOURCE_DIR}/tools/tarvik/tarvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# ---- Debian packages (cpack -G DEB, or make deb) --------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR "libtarvik")
set(CPACK_PACKAGE_CONTACT "libtarvik developers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signal-processing and radio-decoding library")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool's dependency on libtarvik.so.0 is resolved against the package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarvik${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "signal-processing and radio-decoding library
 Decoders for DSC, SITOR-B/NAVTEX, ACARS and more, the DSP units they are built
 on and sound capture, behind a flat C interface.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarvik-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtarvik${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "signal-processing and radio-decoding library (development files)
 Headers, pkg-config file and CMake package of libtarvik.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tarvik)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libtarvik${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "decodes radio signals from sound files and sound cards
 Command-line host of libtarvik: decodes DSC, NAVTEX, ACARS and more from audio
 files or live input.")
include(CPack)

# ---- tests of the installed files ------------------------------------------------
# Not in sanitizer builds: a host built without the sanitizers cannot load them.
if(NOT TARVIK_SANITIZE AND NOT TARVIK_TSAN)
  add_test(NAME package_install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh install ${CMAKE_BINARY_DIR})
  add_test(NAME package_deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh deb ${CMAKE_BINARY_DIR})
  set_tests_properties(package_install package_deb PROPERTIES SKIP_RETURN_CODE 77)
endif()
add_test(NAME package_headers
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/headers_test.sh ${CMAKE_SOURCE_DIR}/include)
set_tests_properties(package_headers PROPERTIES SKIP_RETURN_CODE 77)
