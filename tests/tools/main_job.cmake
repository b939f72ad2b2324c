# The README's main job with the qvvhdx tool (cmake -P, TOOL, WORK_DIR and
# optionally EMULATOR set):
#   qvvhdx create -s 1G disk.vhdx
#   qvvhdx write disk.vhdx --offset 1M < hello.txt
#   qvvhdx create --parent disk.vhdx child.vhdx
#   qvvhdx write child.vhdx --offset 512M < hello.txt
#   qvvhdx info child.vhdx
#   qvvhdx map child.vhdx
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/hello.txt "Hello, VHDX\n")

function(tool expect)
  set(input_args)
  if(ARGV1 STREQUAL "<")
    set(input_args INPUT_FILE ${WORK_DIR}/${ARGV2})
    list(REMOVE_AT ARGN 0 1)
  endif()
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${ARGN} ${input_args}
                  WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" " " line "${ARGN}")
  message(STATUS "$ qvvhdx ${line}\n${out}${err}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "qvvhdx ${line} exited with ${result}")
  endif()
  foreach(pattern IN LISTS expect)
    if(NOT out MATCHES "${pattern}")
      message(FATAL_ERROR "qvvhdx ${line}: output lacks '${pattern}'")
    endif()
  endforeach()
endfunction()

tool("type=dynamic, size=1073741824" create -s 1G disk.vhdx)
tool("" < hello.txt write disk.vhdx --offset 1M)
tool("type=diff" create --parent disk.vhdx child.vhdx)
tool("" < hello.txt write child.vhdx --offset 512M)
tool("type: differencing;virtual size: 1 GiB;allocated blocks: 1 of 512;parent chain:;disk.vhdx"
     info child.vhdx)
tool("0x0 +0x2000000 +1 +[^ ]*tool_main_job[/\\\\]disk.vhdx;0x20000000 +0x200000 +0 +child.vhdx" map child.vhdx)
tool("Hello, VHDX" read child.vhdx --offset 1M --length 12)
