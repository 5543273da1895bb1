# What `cmake --install` puts where (--strip strips the programs).
#
# Router build: upgrader in sbin, p12unwrap in bin, their manual pages. Its
# install and its packages stop while the upgrader carries the test digests,
# unless QV_TEST_DIGESTS_OK says that the build is for tests.
# Workstation build: udpack, devsim and devsim's device tools (in
# libexec/devsim, where an installed devsim looks), their manual pages and
# bash completions. Never the upgrader: it must not run on a workstation.
include(Manpages)
include(ProductDigests)

if(QV_ROUTER_BUILD)
  option(QV_TEST_DIGESTS_OK "This build is for tests: install and package it with the test digests" OFF)
  set(QV_TEST_DIGEST_LIST "${PROJECT_SOURCE_DIR}/data/release_digests.txt")
  # The first install rule, so nothing is installed from a refused build.
  install(CODE "
    include(\"${PROJECT_SOURCE_DIR}/cmake/ProductDigests.cmake\")
    qv_require_product_digests(\"install\" \"${QV_RELEASE_DIGESTS}\" \"${QV_TEST_DIGEST_LIST}\" ${QV_TEST_DIGESTS_OK})
  ")
  install(TARGETS upgrader RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
  install(TARGETS p12unwrap RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  qv_man_page("${PROJECT_SOURCE_DIR}/upgrader/upgrader.8")
  qv_man_page("${PROJECT_SOURCE_DIR}/p12unwrap/p12unwrap.1")
elseif(QV_BUILD_TOOLS)
  install(TARGETS udpack devsim RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  get_property(_qv_tools GLOBAL PROPERTY QV_DEVSIM_TOOL_TARGETS)
  install(TARGETS ${_qv_tools} RUNTIME DESTINATION "${QV_DEVSIM_INSTALL_TOOLS_DIR}")
  qv_man_page_from_help(udpack 1 "create, inspect, verify and extract upgrade packages"
                        "${PROJECT_SOURCE_DIR}/tools/udpack/udpack.h2m")
  qv_man_page_from_help(devsim 1 "run a program inside a simulated router"
                        "${PROJECT_SOURCE_DIR}/tools/devsim/devsim.h2m")
  # One completion file for both, under each name (bash-completion loads a
  # command's completion from the file of its name).
  foreach(_qv_tool udpack devsim)
    install(FILES "${PROJECT_SOURCE_DIR}/tools/completion.bash"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
            RENAME ${_qv_tool})
  endforeach()
endif()
