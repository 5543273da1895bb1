# Whether an upgrader build recognises the test stand-ins' releases. The
# default digest list (data/release_digests.txt) holds the digests of the
# fixtures the suites install as /usr/bin/vek; a router with real firmware
# matches none of them, so an upgrader built with it refuses every 1.8.8.9
# unit and every 1.9 unit without a qualifying version file. Installing and
# packaging such a build stops unless the build says it is for tests.
# Included at configure time, by the install script and by CPack (which run
# with old policies, so no IN_LIST here).

# Sets OUT to the digests of the list LIST that are also in the test list
# TEST_LIST.
function(qv_test_digests_in list test_list out)
  set(found "")
  file(STRINGS "${test_list}" test_lines REGEX "^[ \t]*(1889|19xx)[ \t]")
  set(test_digests "")
  foreach(line IN LISTS test_lines)
    string(REGEX REPLACE "^[ \t]*(1889|19xx)[ \t]+([^ \t]+).*$" "\\2" digest "${line}")
    list(APPEND test_digests "${digest}")
  endforeach()
  file(STRINGS "${list}" lines REGEX "^[ \t]*(1889|19xx)[ \t]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*(1889|19xx)[ \t]+([^ \t]+).*$" "\\2" digest "${line}")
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
