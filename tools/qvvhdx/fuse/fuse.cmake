# qvvhdx mount: the FUSE side (fuse/) is built where libfuse3 is found
# through pkg-config (Debian: libfuse3-dev); without it the command is there
# and says that it was left out. Windows has no such command. The tests learn
# which by the tool's QV_MOUNT property.
option(QVVHDX_MOUNT "Build qvvhdx mount where libfuse3 is found" ON)
set_property(TARGET qvvhdx_tool PROPERTY QV_MOUNT OFF)
if(NOT WIN32 AND QVVHDX_MOUNT)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(QV_FUSE3 QUIET IMPORTED_TARGET fuse3)
  endif()
  if(QV_FUSE3_FOUND)
    target_sources(qvvhdx_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuse_serve.cpp)
    target_link_libraries(qvvhdx_tool PRIVATE PkgConfig::QV_FUSE3)
    target_compile_definitions(qvvhdx_tool PRIVATE QV_HAVE_FUSE)
    set_property(TARGET qvvhdx_tool PROPERTY QV_MOUNT ON)
  else()
    message(STATUS "libfuse3 not found (Debian: libfuse3-dev): qvvhdx mount is left out")
  endif()
endif()
