cmake_minimum_required(VERSION 3.25)
# Turns a release digest list (see data/release_digests.txt) into the constant
# tables of firmware.cpp. Run at build time:
#   cmake -DINPUT=list.txt -DOUTPUT=firmware_digests.inc -P firmware_digests.cmake
# A malformed list stops the build (the list's reader is in
# cmake/ProductDigests.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ProductDigests.cmake")
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  qv_refuse_digests("firmware_digests.cmake: INPUT and OUTPUT are required")
endif()
qv_read_release_digests("${INPUT}")
foreach(release 1889 19xx)
  set(entries_${release} "")
  foreach(digest IN LISTS qv_digests_${release})
    # The build text goes into a C++ comment: keep it from closing the comment.
    string(REPLACE "*/" "* /" build "${qv_build_${digest}}")
    string(APPEND entries_${release} "    \"${digest}\",  /* ${build} */\n")
  endforeach()
endforeach()

set(content "// Generated from ${INPUT} by firmware_digests.cmake. Do not edit.
constexpr const char* kRelease1889Digests[] = {
${entries_1889}};
constexpr const char* kRelease19xxDigests[] = {
${entries_19xx}};
")
# Rewrite only on change so that dependants are not rebuilt for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
