# Cross-compiling for Linux on another processor with Debian's GNU cross
# compilers; the toolchain file of each target sets CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, then includes this. Tests run the target's
# programs through scripts/with-qemu, which lets the kernel start them with
# qemu-user in a namespace of their own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
# GoogleTest's build enables C too.
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/with-qemu)

# The C library: the one Debian's archive serves now for the target
# (scripts/libc-root), not the cross compiler's own copy, which misses every
# security update since the release of Debian and would be linked into
# every static program. Its headers take the place of the copy's, after
# the C++ library's own (which reach them with #include_next), and its
# libraries and start files are found first (the sysroot is where the
# linker finds what libc.so names, for the tests' dynamic try-outs).
# Asked once per build folder, and handed to the compiler checks'
# projects, which read this file again.
if(NOT DEFINED NETABIDE_LIBC_ROOT)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/libc-root ${CROSS_DEB_ARCH}
    OUTPUT_VARIABLE libc_root OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(NETABIDE_LIBC_ROOT "${libc_root}" CACHE INTERNAL
      "The C library the archive serves for the target, or empty")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NETABIDE_LIBC_ROOT)
if(NETABIDE_LIBC_ROOT)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
    OUTPUT_VARIABLE gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(cxx_include /usr/${CROSS_TRIPLET}/include/c++/${gcc_major})
  string(JOIN " " CMAKE_C_FLAGS_INIT -nostdinc -isystem ${gcc_include}
    -isystem ${NETABIDE_LIBC_ROOT}/usr/include/${CROSS_TRIPLET}
    -isystem ${NETABIDE_LIBC_ROOT}/usr/include)
  string(JOIN " " CMAKE_CXX_FLAGS_INIT -nostdinc
    -isystem ${cxx_include} -isystem ${cxx_include}/${CROSS_TRIPLET}
    -isystem ${cxx_include}/backward ${CMAKE_C_FLAGS_INIT})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "--sysroot=${NETABIDE_LIBC_ROOT} \
-B${NETABIDE_LIBC_ROOT}/usr/lib/${CROSS_TRIPLET}/")
endif()
