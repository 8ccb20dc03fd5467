# Toolchain for the Windows x64 kernel-mode image: mingw-w64's GCC and
# binutils, with its DDK headers. Used by platform/wdk/CMakeLists.txt through
# tools/build-sys.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TXQ7_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${TXQ7_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${TXQ7_MINGW_TRIPLE}-windres)
set(TXQ7_DLLTOOL ${TXQ7_MINGW_TRIPLE}-dlltool)
set(TXQ7_OBJDUMP ${TXQ7_MINGW_TRIPLE}-objdump)
set(TXQ7_NM ${TXQ7_MINGW_TRIPLE}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${TXQ7_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A driver links against the kernel's export libraries only, never against
# the Win32 libraries CMake adds to every Windows program by default.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
