# Cross-compiles Velmo for 64-bit Windows with Debian's mingw-w64 compilers (posix thread model),
# linked statically, against the libraries scripts/windows/setup-deps.sh builds into a prefix:
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVELMO_WIN_DEPS="$(bash scripts/windows/setup-deps.sh)"
#
# ctest runs the .exe files under Wine through scripts/windows/wine-run.sh (one reused prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMO_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMO_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMO_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMO_WIN_HOST}-windres)
set(CMAKE_AR ${VELMO_WIN_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELMO_WIN_HOST}-ranlib CACHE FILEPATH "")

# The dependency prefix; try_compile projects get it too.
if(NOT VELMO_WIN_DEPS AND DEFINED ENV{VELMO_WIN_DEPS})
  set(VELMO_WIN_DEPS $ENV{VELMO_WIN_DEPS})
endif()
if(NOT VELMO_WIN_DEPS OR NOT EXISTS ${VELMO_WIN_DEPS}/.complete)
  message(FATAL_ERROR "VELMO_WIN_DEPS must name the prefix that scripts/windows/setup-deps.sh prints")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMO_WIN_DEPS)

# Libraries, headers and package files only from the prefix and the compiler's own tree;
# programs (pkg-config, tclsh, node) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${VELMO_WIN_DEPS} /usr/${VELMO_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VELMO_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR ${VELMO_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_ROOT ${VELMO_WIN_DEPS})

# Windows 10 APIs; localtime_r and gmtime_r from mingw's time.h; objects with more sections
# than COFF's default allows (Beast, Asio); an .exe that imports only system DLLs. -O1 with
# line tables keeps the build quick on two cores and still gives file and line in a backtrace.
set(VELMO_WIN_DEFINES "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_C_FLAGS_INIT "${VELMO_WIN_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${VELMO_WIN_DEFINES} -Wa,-mbig-obj")
# (CMake appends its own "-O2 -g" to the _INIT values, so the build type's flags are set whole.)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "Flags of RelWithDebInfo builds")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "Flags of RelWithDebInfo builds")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh)
