# The release digest list's reader, and whether an upgrader build recognises
# the test stand-ins' releases. The
# default digest list (data/release_digests.txt) holds the digests of the
# fixtures the suites install as /usr/bin/vek; a router with real firmware
# matches none of them, so an upgrader built with it refuses every 1.8.8.9
# unit and every 1.9 unit without a qualifying version file. Installing and
# packaging such a build stops unless the build says it is for tests.
# Included at configure time, by the install script and by CPack (which run
# with old policies, so no IN_LIST here).

# The one reader of a release digest list (see data/release_digests.txt):
# qv_read_release_digests(LIST) sets, in the caller's scope,
# qv_digests_1889 and qv_digests_19xx (the digests in the list's order) and
# qv_build_<DIGEST> (the build text of each). A malformed list stops with
# one unwrapped line naming the file, the line and the reason: a wrong digest
# would make every device of that release refuse its upgrade.
function(qv_refuse_digests reason)
  message(NOTICE "${reason}")
  message(FATAL_ERROR "release digest list refused")
endfunction()

function(qv_read_release_digests list)
  if(NOT EXISTS "${list}")
    qv_refuse_digests("${list}: release digest list not found")
  endif()
  file(STRINGS "${list}" lines)
  set(digests_1889 "")
  set(digests_19xx "")
  set(lineno 0)
  foreach(line IN LISTS lines)
    math(EXPR lineno "${lineno} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^(1889|19xx)[ \t]+([^ \t]+)[ \t]*(.*)$")
      qv_refuse_digests("${list}:${lineno}: expected '1889|19xx DIGEST BUILD'")
    endif()
    set(release "${CMAKE_MATCH_1}")
    set(digest "${CMAKE_MATCH_2}")
    set(build "${CMAKE_MATCH_3}")
    if(NOT digest MATCHES "^[0-9a-f]+$")
      qv_refuse_digests("${list}:${lineno}: digest must be lower-case hexadecimal")
    endif()
    string(LENGTH "${digest}" length)
    if(NOT length EQUAL 40)
      qv_refuse_digests("${list}:${lineno}: digest has ${length} characters, not 40")
    endif()
    list(FIND digests_1889 "${digest}" in1889)
    list(FIND digests_19xx "${digest}" in19xx)
    if(in1889 GREATER -1 OR in19xx GREATER -1)
      qv_refuse_digests("${list}:${lineno}: digest ${digest} is listed twice")
    endif()
    list(APPEND digests_${release} "${digest}")
    set(qv_build_${digest} "${build}" PARENT_SCOPE)
  endforeach()
  list(LENGTH digests_1889 count1889)
  list(LENGTH digests_19xx count19xx)
  if(NOT count1889 EQUAL 2 OR NOT count19xx EQUAL 7)
    qv_refuse_digests(
      "${list}: needs 2 digests for 1889 and 7 for 19xx, has ${count1889} and ${count19xx}")
  endif()
  set(qv_digests_1889 "${digests_1889}" PARENT_SCOPE)
  set(qv_digests_19xx "${digests_19xx}" PARENT_SCOPE)
endfunction()

# Sets OUT to the digests of the list LIST that are also in the test list
# TEST_LIST.
function(qv_test_digests_in list test_list out)
  qv_read_release_digests("${test_list}")
  set(test_digests ${qv_digests_1889} ${qv_digests_19xx})
  qv_read_release_digests("${list}")
  set(found "")
  foreach(digest IN LISTS qv_digests_1889 qv_digests_19xx)
    list(FIND test_digests "${digest}" index)
    if(index GREATER -1)
      list(APPEND found "${digest}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Stops, naming what WHAT was doing, when LIST holds test digests and
# TEST_OK is false.
function(qv_require_product_digests what list test_list test_ok)
  qv_test_digests_in("${list}" "${test_list}" found)
  if(found AND NOT test_ok)
    list(LENGTH found count)
    message(FATAL_ERROR
      "${what}: this build's upgrader recognises the test stand-ins' digests "
      "(${count} of them in ${list}), not your releases: on a real router it would "
      "refuse every upgrade. Configure a product build with "
      "-DQV_RELEASE_DIGESTS=/path/to/release_digests.txt (the digests of your release "
      "builds), or, for a test build, with -DQV_TEST_DIGESTS_OK=ON.")
  endif()
endfunction()
