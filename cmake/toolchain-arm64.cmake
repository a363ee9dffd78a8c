# 64-bit ARM (arm64), cross-compiled and run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The multiarch libc6:arm64 and libstdc++6:arm64 are found at their own paths;
# the cross toolchain's copies (a different build) must not be mixed in.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
