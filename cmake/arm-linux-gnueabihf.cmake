# 32-bit ARM Linux with hardware floating point (Debian's armhf, and the
# Raspberry Pi OS 32-bit).
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
