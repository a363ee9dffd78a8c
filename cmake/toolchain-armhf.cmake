# 32-bit ARM (armhf), cross-compiled and run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The multiarch libc6:armhf and libstdc++6:armhf are found at their own paths;
# the cross toolchain's copies (a different build) must not be mixed in.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
