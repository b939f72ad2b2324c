# CTest tests of the tool and the package, beside the gtest cases of
# tests/tools/ in the main test binary.

# The main job, as the README shows it: a dynamic disk, data written to it, a
# child, info and map. On Windows the tool runs under the emulator (wine).
if(TARGET qvvhdx_tool)
  set(QV_EMULATOR "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(QV_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  add_test(NAME tool_main_job
           COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:qvvhdx_tool> "-DEMULATOR=${QV_EMULATOR}"
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/tool_main_job
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/main_job.cmake)
  if(WIN32)
    set_tests_properties(tool_main_job PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
    # The gtest cases of the tool run on Linux only; under wine every
    # command runs once here.
    add_test(NAME tool_every_command
             COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:qvvhdx_tool> "-DEMULATOR=${QV_EMULATOR}"
                     -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/tool_every_command
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/every_command.cmake)
    set_tests_properties(tool_every_command PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
  endif()
endif()

# The example program, built in the tree (under wine on Windows).
if(TARGET qvvhdx_example)
  add_test(NAME example_in_tree
           COMMAND qvvhdx_example ${CMAKE_CURRENT_BINARY_DIR}/example_in_tree.vhdx)
  set_tests_properties(example_in_tree PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
endif()

# The package: install this build to a temporary prefix, then build and run
# examples/ against the installed tree, once with find_package(qvvhdx) and
# once with pkg-config. Linux only: the installed Windows tree would need wine
# and a Windows pkg-config.
if(NOT WIN32)
  set(QV_PACKAGE_FLAGS "")
  if(QVVHDX_SANITIZE)
    set(QV_PACKAGE_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
  endif()
  set(QV_WITH_TOOL OFF)
  if(TARGET qvvhdx_tool)
    set(QV_WITH_TOOL ON)
  endif()
  add_test(NAME package_install_and_examples
           COMMAND ${CMAKE_COMMAND}
                   -DWITH_TOOL=${QV_WITH_TOOL}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DWORK_DIR=${CMAKE_BINARY_DIR}/package_test
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -DC_COMPILER=${CMAKE_C_COMPILER}
                   "-DEXTRA_FLAGS=${QV_PACKAGE_FLAGS}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/package_test_run.cmake)
endif()
