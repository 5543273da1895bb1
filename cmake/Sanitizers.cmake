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
