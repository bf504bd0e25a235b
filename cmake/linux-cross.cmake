# Cross-compiling for Linux on another processor with Debian's GNU cross
# compilers; the toolchain file of each target sets CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, then includes this. Tests run the target's
# programs through scripts/with-qemu, which lets the kernel start them with
# qemu-user in a namespace of their own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/with-qemu)
