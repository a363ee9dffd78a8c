# 32-bit x86 (i386, ILP32: long is 32 bits), cross-compiled; it runs on the
# host as it is.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The multiarch libc6:i386 and libstdc++6:i386 are found at their own paths;
# the cross toolchain's copies (a different build) must not be mixed in.
