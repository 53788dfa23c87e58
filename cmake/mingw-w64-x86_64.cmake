# Cross-builds the Windows bridge (64-bit) with Debian's mingw-w64, posix-threads variant
# (std::thread, std::mutex and std::condition_variable need it).
#
# QUORVANE_WINDOWS_DEPS is the prefix that scripts/windows-deps.sh fills with oscpack, libplist and
# GoogleTest built for mingw. try_compile reads this file again in a fresh project where the cache
# variable is unset, so every use is guarded and the value is handed on to it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_WINDOWS_DEPS)
if(NOT QUORVANE_WINDOWS_DEPS AND DEFINED ENV{QUORVANE_WINDOWS_DEPS})
  set(QUORVANE_WINDOWS_DEPS "$ENV{QUORVANE_WINDOWS_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(QUORVANE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QUORVANE_WINDOWS_DEPS}")
  # Only the mingw libraries: never the machine's own Linux .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORVANE_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
