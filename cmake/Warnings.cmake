# Project-wide warning policy. dev.sh and CI build with -DQV_WERROR=ON, so
# every warning is an error there; anyone else gets the warnings without
# having a newer compiler's new warning break the build.
option(QV_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
# GCC notes on 32-bit ARM that the passing of some argument types changed in
# GCC 7.1 concern mixing objects built by older compilers, which this build
# never does; they only bury the real diagnostics.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  add_compile_options(-Wno-psabi)
endif()
