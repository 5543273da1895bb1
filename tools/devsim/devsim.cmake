# Build helpers for the simulated device (included from the top level so
# every directory can use them).
#
#   qv_add_devsim_tool(TARGET OUTPUT_NAME SOURCES...)
#       A host program that stands in for a router tool inside devsim; it
#       lands in QV_DEVSIM_TOOLS_DIR, first on the device's PATH.
#   qv_devsim_quick_start(TARGET)
#       TARGET is a fake that a command may signal right after starting it:
#       built without the sanitizers and linked statically, so the time from
#       its exec to its taking the signals over stays as short as a small
#       program's on the device.
#   qv_devsim_uses(TARGET)
#       TARGET runs devsim (e.g. through qv_devsim_testing): build devsim and
#       every device tool before it.
#   qv_devsim_gtest(TARGET [DEVSIM_ARGS ARG...])
#       Registers a GoogleTest executable whose cases reach the router's
#       fixed paths: discovery and every case run inside a fresh device
#       (devsim run ... -- TARGET), so each case has its own device.

function(qv_add_devsim_tool target output_name)
  if(CMAKE_CROSSCOMPILING)
    return()  # device tools are host programs; cross builds take the host build's
  endif()
  add_executable(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    RUNTIME_OUTPUT_DIRECTORY ${QV_DEVSIM_TOOLS_DIR})
  set_property(GLOBAL APPEND PROPERTY QV_DEVSIM_TOOL_TARGETS ${target})
endfunction()

function(qv_devsim_quick_start target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opts ${target} ${_prop})
    if(_opts)
      list(FILTER _opts EXCLUDE REGEX "^-f(no-)?sanitize")
      set_property(TARGET ${target} PROPERTY ${_prop} "${_opts}")
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -static)
endfunction()

function(qv_devsim_uses target)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  get_property(_tools GLOBAL PROPERTY QV_DEVSIM_TOOL_TARGETS)
  if(TARGET devsim)
    add_dependencies(${target} devsim ${_tools})
  endif()
endfunction()

function(qv_devsim_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 _qv "" "" "DEVSIM_ARGS")
  set(_binds --bind ${PROJECT_SOURCE_DIR})
  if(NOT CMAKE_BINARY_DIR MATCHES "^${PROJECT_SOURCE_DIR}/")
    list(APPEND _binds --bind ${CMAKE_BINARY_DIR})
  endif()
  set(_emulator ${QV_HOST_DEVSIM} run ${_binds} --timeout 600 ${_qv_DEVSIM_ARGS} --)
  if(QV_TARGET_EMULATOR)
    list(APPEND _emulator ${QV_TARGET_EMULATOR})
  endif()
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${_emulator})
  qv_devsim_uses(${target})
  # Discovery runs in a device too, so it waits for the test run (where
  # devsim and its tools exist) instead of running at build time.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
