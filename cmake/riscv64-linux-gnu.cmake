# 64-bit RISC-V Linux (Debian's riscv64).
set(CROSS_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CROSS_DEB_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
