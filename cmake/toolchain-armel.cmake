# Cross build for the router: 32-bit little-endian ARMv5, Debian's "armel" ABI
# (soft float), with Debian's arm-linux-gnueabi cross compiler.
#
#   cmake -S . -B build/armel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armel.cmake \
#         -DQV_ARMEL_SYSROOT=$PWD/build/armel-sysroot
#
# The toolchain brings the C library, libstdc++ and the loader in
# /usr/arm-linux-gnueabi. QV_ARMEL_SYSROOT holds what Debian ships only as
# armel packages (OpenSSL, unpacked from libssl-dev:armel and libssl3:armel)
# and GoogleTest built for the target; tools/armel.sh prepares it.
#
# Built programs run on this machine through qemu-arm-static. The emulator is
# handed the target's loader and library path explicitly instead of a
# QEMU_LD_PREFIX: with a prefix, qemu resolves every absolute path the program
# opens against the prefix first, and "/" always exists there, so
# statvfs("/") and opendir("/") would see the sysroot instead of the root file
# system that the upgrader measures and cleans.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QV_ARMEL_TRIPLE arm-linux-gnueabi)
set(QV_ARMEL_TOOLCHAIN_ROOT /usr/${QV_ARMEL_TRIPLE})

set(CMAKE_C_COMPILER ${QV_ARMEL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_ARMEL_TRIPLE}-g++)

# try_compile projects read this file again; hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_ARMEL_SYSROOT)
if(NOT QV_ARMEL_SYSROOT AND DEFINED ENV{QV_ARMEL_SYSROOT})
  set(QV_ARMEL_SYSROOT "$ENV{QV_ARMEL_SYSROOT}")
endif()
if(NOT QV_ARMEL_SYSROOT)
  message(FATAL_ERROR "toolchain-armel: set QV_ARMEL_SYSROOT to the directory tools/armel.sh prepares")
endif()
set(QV_ARMEL_SYSROOT "${QV_ARMEL_SYSROOT}" CACHE PATH "Target OpenSSL and GoogleTest, unpacked for armel")

# long, size_t and (by default) off_t and time_t are 32 bits on the device.
# The router's software is built with 64-bit file offsets and times, so files
# over 2 GiB, physical addresses above 2 GiB handed to mmap and dates after
# 2038 work there.
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Look for libraries and headers of the target only; programs are the host's.
set(CMAKE_FIND_ROOT_PATH "${QV_ARMEL_SYSROOT}" "${QV_ARMEL_TOOLCHAIN_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${QV_ARMEL_SYSROOT}/usr")

# Debian splits OpenSSL's headers: openssl/configuration.h sits in the
# multiarch include directory, which the cross compiler does not search.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${QV_ARMEL_SYSROOT}/usr/include/${QV_ARMEL_TRIPLE}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${QV_ARMEL_SYSROOT}/usr/include/${QV_ARMEL_TRIPLE}")

# The runner script: qemu-arm-static emulating the router's ARMv5 core, with
# the target's loader and library path. QV_TARGET_EMULATOR is this one path,
# so a test can put it in front of a child program's argv. The armel OpenSSL
# looks for its providers (legacy) in the multiarch directory of a device, so
# the runner points it at the sysroot's unless OPENSSL_MODULES is set. Suites
# start the host's openssl tool, which must not inherit that: CTest runs them
# with --suite.
set(QV_ARMEL_LIBRARY_PATH "${QV_ARMEL_TOOLCHAIN_ROOT}/lib:${QV_ARMEL_SYSROOT}/usr/lib/${QV_ARMEL_TRIPLE}")
set(QV_TARGET_EMULATOR "${QV_ARMEL_SYSROOT}/bin/run-armel")
set(_qv_runner_text "#!/bin/sh
# Runs an armel program on this machine: run-armel [--suite] PROGRAM [ARG...]
# --suite: a test suite; OPENSSL_MODULES stays as it is for the host programs
# that it starts. A program gets the sysroot's modules unless the caller chose.
unset QEMU_LD_PREFIX
if [ \"$1\" = --suite ]; then
  shift
elif [ -z \"\${OPENSSL_MODULES+set}\" ]; then
  OPENSSL_MODULES=${QV_ARMEL_SYSROOT}/usr/lib/${QV_ARMEL_TRIPLE}/ossl-modules
  export OPENSSL_MODULES
fi
exec qemu-arm-static -cpu arm926 ${QV_ARMEL_TOOLCHAIN_ROOT}/lib/ld-linux.so.3 \\
  --library-path ${QV_ARMEL_LIBRARY_PATH} \"$@\"
")
set(_qv_runner_old "")
if(EXISTS "${QV_TARGET_EMULATOR}")
  file(READ "${QV_TARGET_EMULATOR}" _qv_runner_old)
endif()
if(NOT _qv_runner_old STREQUAL _qv_runner_text)
  file(WRITE "${QV_TARGET_EMULATOR}" "${_qv_runner_text}")
  file(CHMOD "${QV_TARGET_EMULATOR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${QV_TARGET_EMULATOR};--suite")
