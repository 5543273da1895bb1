# The fuzz targets, one per parser of outside input. Two trees build them:
# fuzz/CMakeLists.txt for libFuzzer (clang), and the suites (tests/fuzz),
# which link each target's entry point with a replay main and run its seed
# corpus in every round, the 32-bit one under emulation included. The
# includer defines qv_add_fuzzer(NAME SOURCE LIBRARIES...), which makes the
# target fuzz_NAME from SOURCE (a file of fuzz/) and qv_fuzz_support.
qv_add_fuzzer(package_header package_header_fuzz.cpp qv_upgrade_file)
qv_add_fuzzer(inner_header inner_header_fuzz.cpp qv_upgrade_file)
qv_add_fuzzer(package package_fuzz.cpp qv_upgrade_file)
qv_add_fuzzer(version version_fuzz.cpp qv_utils)
qv_add_fuzzer(line_readers line_readers_fuzz.cpp qv_utils)
qv_add_fuzzer(version_file version_file_fuzz.cpp qv_firmware_identity)
qv_add_fuzzer(mtd_attributes mtd_attributes_fuzz.cpp qv_utils)
qv_add_fuzzer(asn1_time asn1_time_fuzz.cpp qv_p12unwrap)
qv_add_fuzzer(common_name common_name_fuzz.cpp qv_p12unwrap)
# Runs the udpack built in the same tree, a workstation program (none in a
# cross build); the JSON is read back as the suites read it.
if(TARGET udpack AND NOT CMAKE_CROSSCOMPILING)
  qv_add_fuzzer(udpack_json udpack_json_fuzz.cpp qv_upgrade_file qv_tool_json)
  target_compile_definitions(fuzz_udpack_json PRIVATE QV_UDPACK="$<TARGET_FILE:udpack>")
  add_dependencies(fuzz_udpack_json udpack)
endif()
