# 64-bit PC Linux (Debian's amd64), for releases made on another machine.
set(CROSS_TRIPLET x86_64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CROSS_DEB_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
