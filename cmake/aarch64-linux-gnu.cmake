# Cross-building for arm64 desktops with Debian's toolchain (crossbuild-essential-arm64) and the
# arm64 development packages installed beside the native ones (dpkg --add-architecture arm64):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Multiarch keeps both architectures under / (libraries in lib/aarch64-linux-gnu), so there is
# no sysroot; CMAKE_LIBRARY_ARCHITECTURE makes find_library look there first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
# Only arm64 libraries may satisfy a search: the native x86_64-linux-gnu directory is never
# looked into, and headers are shared by both architectures.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# The tests run under user-mode emulation; ctest and test discovery go through it.
find_program(PELLARK_QEMU_AARCH64 qemu-aarch64-static)
if(PELLARK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLARK_QEMU_AARCH64})
endif()
# What `cmake --install` copies beside the updater is found by the cross objdump's reading.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM linux+elf)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND aarch64-linux-gnu-objdump)
