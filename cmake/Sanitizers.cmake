# -DQV_SANITIZE=ON (or CMAKE_BUILD_TYPE=Asan) builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report aborts.
option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(QV_SANITIZE ON)
endif()
if(QV_SANITIZE)
  set(_qv_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_qv_san} -g -O1)
  add_link_options(${_qv_san})
endif()

# The workstation tools build at -O0 under the sanitizers, as the suites do
# (tests/CMakeLists.txt): GCC's instrumented optimiser takes twice as long
# over their JSON, and they run briefly. The router's code keeps -O1.
# Called at the top of each tool directory.
function(qv_tool_directory_sanitized_at_O0)
  if(QV_SANITIZE)
    add_compile_options(-O0)
  endif()
endfunction()
