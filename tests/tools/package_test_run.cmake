# The package test (cmake -P): installs the build at BUILD_DIR into a fresh
# prefix under WORK_DIR, checks the installed files, then builds
# SOURCE_DIR/examples against that tree with find_package and, separately,
# with the flags pkg-config gives, and runs both programs and the installed
# tool.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${line}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE pc_file ${prefix}/*/qvvhdx.pc)
file(GLOB_RECURSE config_file ${prefix}/*/qvvhdxConfig.cmake)
file(GLOB_RECURSE library ${prefix}/*/libqvvhdx.so)
foreach(found pc_file config_file library)
  if(NOT ${found})
    message(FATAL_ERROR "the installed tree lacks ${found}")
  endif()
endforeach()
set(files include/qvvhdx.h)
if(WITH_TOOL)
  list(APPEND files bin/qvvhdx)
endif()
foreach(file IN LISTS files)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

# find_package(qvvhdx), as examples/CMakeLists.txt does standalone.
set(flags "${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/with-cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/with-cmake)
run(${WORK_DIR}/with-cmake/qvvhdx_example ${WORK_DIR}/cmake.vhdx)
if(NOT run_output MATCHES "read back at 1 MiB: \"Hello from qvvhdx\"")
  message(FATAL_ERROR "unexpected output of the example:\n${run_output}")
endif()

# pkg-config, as a Makefile would use it.
get_filename_component(pc_dir ${pc_file} DIRECTORY)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs qvvhdx)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
get_filename_component(lib_dir ${library} DIRECTORY)
run(${C_COMPILER} ${extra} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/examples/example.c
    ${pc_flags} -Wl,-rpath,${lib_dir} -o ${WORK_DIR}/example-pkg-config)
run(${WORK_DIR}/example-pkg-config ${WORK_DIR}/pkg-config.vhdx)
if(NOT run_output MATCHES "131072 sectors of 512 bytes")
  message(FATAL_ERROR "unexpected output of the example:\n${run_output}")
endif()

# The installed nbdkit plugin, where it was built, loads from the staged tree.
file(GLOB_RECURSE plugin ${prefix}/*/nbdkit-qvvhdx-plugin.so)
find_program(NBDKIT nbdkit)
if(plugin AND NBDKIT)
  run(${NBDKIT} ${plugin} --dump-plugin)
  if(NOT run_output MATCHES "name=qvvhdx")
    message(FATAL_ERROR "nbdkit cannot load the installed plugin:\n${run_output}")
  endif()
endif()

# The installed tool finds the installed library.
if(NOT WITH_TOOL)
  return()
endif()

# Run paths: no empty entry (it would search the current directory), and the
# installed tool looks only beside its own folder.
find_program(READELF readelf)
if(READELF)
  foreach(binary ${BUILD_DIR}/bin/qvvhdx ${prefix}/bin/qvvhdx)
    run(${READELF} -d ${binary})
    string(REGEX MATCH "(RPATH|RUNPATH)[^[]*\\[([^]]*)\\]" found "${run_output}")
    set(path "${CMAKE_MATCH_2}")
    if(path MATCHES "^:|::|:$" OR (found AND path STREQUAL ""))
      message(FATAL_ERROR "${binary} has an empty run path entry: '${path}'")
    endif()
  endforeach()
  if(NOT path STREQUAL "$ORIGIN/../lib")
    message(FATAL_ERROR "the installed tool's run path is '${path}', not $ORIGIN/../lib")
  endif()
endif()
run(${prefix}/bin/qvvhdx info ${WORK_DIR}/pkg-config.vhdx)
if(NOT run_output MATCHES "allocated blocks: 1 of 64")
  message(FATAL_ERROR "unexpected output of the installed tool:\n${run_output}")
endif()
message(STATUS "installed package: header, library, tool, CMake package and pkg-config file work")
