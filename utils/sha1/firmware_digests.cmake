cmake_minimum_required(VERSION 3.25)
# Turns a release digest list (see data/release_digests.txt) into the constant
# tables of firmware.cpp. Run at build time:
#   cmake -DINPUT=list.txt -DOUTPUT=firmware_digests.inc -P firmware_digests.cmake
# A malformed list stops the build: a wrong digest here would make every
# device of that release refuse its upgrade.
# One unwrapped line naming the file, the line and the reason, then the stop.
function(qv_refuse reason)
  message(NOTICE "${reason}")
  message(FATAL_ERROR "release digest list refused")
endfunction()

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  qv_refuse("firmware_digests.cmake: INPUT and OUTPUT are required")
endif()
if(NOT EXISTS "${INPUT}")
  qv_refuse("${INPUT}: release digest list not found")
endif()

file(STRINGS "${INPUT}" lines)
set(entries_1889 "")
set(entries_19xx "")
set(seen "")
set(lineno 0)
foreach(line IN LISTS lines)
  math(EXPR lineno "${lineno} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^(1889|19xx)[ \t]+([^ \t]+)[ \t]*(.*)$")
    qv_refuse("${INPUT}:${lineno}: expected '1889|19xx DIGEST BUILD'")
  endif()
  set(release "${CMAKE_MATCH_1}")
  set(digest "${CMAKE_MATCH_2}")
  set(build "${CMAKE_MATCH_3}")
  if(NOT digest MATCHES "^[0-9a-f]+$")
    qv_refuse("${INPUT}:${lineno}: digest must be lower-case hexadecimal")
  endif()
  string(LENGTH "${digest}" length)
  if(NOT length EQUAL 40)
    qv_refuse("${INPUT}:${lineno}: digest has ${length} characters, not 40")
  endif()
  if(digest IN_LIST seen)
    qv_refuse("${INPUT}:${lineno}: digest ${digest} is listed twice")
  endif()
  list(APPEND seen "${digest}")
  # The build text goes into a C++ comment: keep it from closing the comment.
  string(REPLACE "*/" "* /" build "${build}")
  string(APPEND entries_${release} "    \"${digest}\",  /* ${build} */\n")
endforeach()

string(REGEX MATCHALL "\n" n1889 "${entries_1889}")
string(REGEX MATCHALL "\n" n19xx "${entries_19xx}")
list(LENGTH n1889 count1889)
list(LENGTH n19xx count19xx)
if(NOT count1889 EQUAL 2 OR NOT count19xx EQUAL 7)
  qv_refuse(
    "${INPUT}: needs 2 digests for 1889 and 7 for 19xx, has ${count1889} and ${count19xx}")
endif()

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
