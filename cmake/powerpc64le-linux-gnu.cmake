# 64-bit little-endian POWER Linux (Debian's ppc64el; ppc64le elsewhere).
set(CROSS_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CROSS_DEB_ARCH ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
