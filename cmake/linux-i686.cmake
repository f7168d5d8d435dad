# The 32-bit x86 Linux build: the program's own code with 32-bit pointers and sizes, and its
# tests. OpenSSL and the C libraries come from Debian's i386 multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(OPENSSL_INCLUDE_DIR /usr/include)
set(OPENSSL_SSL_LIBRARY /usr/lib/i386-linux-gnu/libssl.so)
set(OPENSSL_CRYPTO_LIBRARY /usr/lib/i386-linux-gnu/libcrypto.so)
# Where the kernel runs no IA-32 programs, they run under user-mode emulation.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/ia32-check RESULT_VARIABLE ia32)
if(NOT ia32 EQUAL 0)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)
endif()
