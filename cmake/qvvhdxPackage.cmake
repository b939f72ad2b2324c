# What `cmake --install` puts in place: the header, the shared library, the
# CMake package (imported target qvvhdx::qvvhdx) and qvvhdx.pc. The tool
# installs itself from tools/qvvhdx.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(qvvhdx PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS qvvhdx EXPORT qvvhdxTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/qvvhdx.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvvhdx)
install(EXPORT qvvhdxTargets NAMESPACE qvvhdx:: DESTINATION ${QV_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/qvvhdxConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/qvvhdxConfig.cmake
                              INSTALL_DESTINATION ${QV_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qvvhdxConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvvhdxConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qvvhdxConfigVersion.cmake
        DESTINATION ${QV_PACKAGE_DIR})

# qvvhdx.pc finds the prefix from its own place, so that the installed tree
# may be moved (and `cmake --install BUILD --prefix DIR` works as it stands).
file(RELATIVE_PATH QV_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/qvvhdx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qvvhdx.pc
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvvhdx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A program linked through pkg-config finds the library by the loader's
# cache: installed as root into the system's own prefixes (no DESTDIR), the
# cache is brought up to date at once, as a package's installation does.
# Other prefixes are the user's to add to the loader's paths.
if(NOT WIN32)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND (CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\" OR
                                            CMAKE_INSTALL_PREFIX STREQUAL \"/usr\"))
      execute_process(COMMAND id -u OUTPUT_VARIABLE qv_uid OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      find_program(qv_ldconfig ldconfig PATHS /sbin /usr/sbin)
      if(qv_uid STREQUAL \"0\" AND qv_ldconfig)
        message(STATUS \"Updating the loader's cache: \${qv_ldconfig}\")
        execute_process(COMMAND \${qv_ldconfig})
      endif()
    endif()
  ")
endif()
