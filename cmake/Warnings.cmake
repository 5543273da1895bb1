# Project-wide warning policy: the interface target qv_warnings carries it,
# and qv_apply_warnings() links it into every target a directory tree
# defines, so no library, program, test or fuzz target can be left out.
# dev.sh and CI build with -DQV_WERROR=ON, so every warning is an error
# there; anyone else gets the warnings without having a newer compiler's new
# warning break the build.
#
# A deliberate exception is made where it happens, in the source, with a
# "#pragma GCC diagnostic ignored" and a comment giving the reason.
if(TARGET qv_warnings)
  return()  # a tree that includes the project (fuzz/) has it already
endif()

option(QV_WERROR "Treat compiler warnings as errors" OFF)

add_library(qv_warnings INTERFACE)
set(_qv_cxx "$<COMPILE_LANGUAGE:CXX>")
target_compile_options(qv_warnings INTERFACE
  # The common set: unused results, missing returns, uninitialised values,
  # comparisons of signed with unsigned.
  -Wall -Wextra
  # A narrowing assignment (64-bit offset into a 32-bit size_t on the router,
  # int into uint8_t) silently drops bits; each one must be written out.
  -Wconversion
  # ... but mixing int and size_t of the same width is everywhere in calls of
  # the C library and is caught where it matters by -Wsign-compare.
  -Wno-sign-conversion
  # A local that hides a member or an outer local is read where the other
  # was meant.
  -Wshadow
  # printf-style calls: a format that is not a literal, or does not match its
  # arguments, reads the stack or writes through it.
  -Wformat=2
  # A C cast converts anything to anything (const away, pointer to integer);
  # the named casts say which conversion is meant.
  $<${_qv_cxx}:-Wold-style-cast>
  # An override without the keyword stops overriding, unnoticed, when the
  # base's signature changes.
  $<${_qv_cxx}:-Wsuggest-override>
  # Deleting through a base pointer without a virtual destructor skips the
  # derived part.
  $<${_qv_cxx}:-Wnon-virtual-dtor>
)
if(QV_WERROR)
  target_compile_options(qv_warnings INTERFACE -Werror)
endif()
# GCC notes on 32-bit ARM that the passing of some argument types changed in
# GCC 7.1 concern mixing objects built by older compilers, which this build
# never does; they only bury the real diagnostics.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_compile_options(qv_warnings INTERFACE -Wno-psabi)
endif()

# qv_apply_warnings([DIRECTORY]): links qv_warnings into every target that
# compiles code in DIRECTORY (default: the current one) and below it, unless
# it has it already. Called at the end of a top-level CMakeLists.txt, after
# every subdirectory.
function(qv_apply_warnings)
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARGC GREATER 0)
    set(dir "${ARGV0}")
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT "qv_warnings" IN_LIST links)
      target_link_libraries(${target} PRIVATE qv_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qv_apply_warnings("${subdir}")
  endforeach()
endfunction()
