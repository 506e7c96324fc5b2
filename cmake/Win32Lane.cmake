# The Windows lane: platform/win32 and tests/platform/win32 are cross-compiled with MinGW-w64 as
# an external project, and their test programs run under Wine as CTest tests labelled win32.
# Run with `cmake -P` (and VELKARO_WINE64, VELKARO_WINESERVER, VELKARO_WINEPREFIX) this file makes
# the throw-away Wine prefix instead: the first start of Wine in a new prefix is slow, so it is
# done once per build folder, by the fixture every win32 test needs.

set(VELKARO_WINE_DLL_OVERRIDES "mscoree,mshtml=")  # no Mono or Gecko installer in a fresh prefix

if(CMAKE_SCRIPT_MODE_FILE)
  # Wine's null graphics driver lets tests make top-level windows without a display; prefixes
  # made before this setting get it on their next run.
  if(EXISTS "${VELKARO_WINEPREFIX}/system.reg")
    if(NOT EXISTS "${VELKARO_WINEPREFIX}/headless-driver")
      set(ENV{WINEPREFIX} "${VELKARO_WINEPREFIX}")
      set(ENV{WINEDEBUG} "-all")
      unset(ENV{DISPLAY})
      execute_process(COMMAND "${VELKARO_WINE64}" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
                      RESULT_VARIABLE added TIMEOUT 300)
      execute_process(COMMAND "${VELKARO_WINESERVER}" -w TIMEOUT 300)
      if(NOT added EQUAL 0)
        message(FATAL_ERROR "could not choose Wine's null graphics driver (${added})")
      endif()
      file(TOUCH "${VELKARO_WINEPREFIX}/headless-driver")
    endif()
    return()
  endif()
  message(STATUS "Creating the Wine prefix ${VELKARO_WINEPREFIX}")
  file(MAKE_DIRECTORY "${VELKARO_WINEPREFIX}")
  set(ENV{WINEPREFIX} "${VELKARO_WINEPREFIX}")
  set(ENV{WINEDEBUG} "-all")
  set(ENV{WINEDLLOVERRIDES} "${VELKARO_WINE_DLL_OVERRIDES}")
  unset(ENV{DISPLAY})
  execute_process(COMMAND "${VELKARO_WINE64}" wineboot --init RESULT_VARIABLE boot TIMEOUT 900)
  # The registry files are written when the server ends.
  execute_process(COMMAND "${VELKARO_WINESERVER}" -w RESULT_VARIABLE wait TIMEOUT 300)
  if(NOT boot EQUAL 0 OR NOT EXISTS "${VELKARO_WINEPREFIX}/system.reg")
    message(FATAL_ERROR "wineboot failed (${boot}, ${wait}): no ${VELKARO_WINEPREFIX}/system.reg")
  endif()
  include("${CMAKE_SCRIPT_MODE_FILE}")  # now with a prefix: the driver setting above
  return()
endif()

find_program(VELKARO_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
# Debian's wine64 package keeps the 64-bit loader out of PATH.
find_program(VELKARO_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
find_program(VELKARO_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine)
if(NOT VELKARO_MINGW_CXX)
  message(WARNING "MinGW-w64 (g++-mingw-w64-x86-64) not found: the Windows lane is not built")
  return()
endif()

include(ExternalProject)
set(VELKARO_LANE_DIR "${CMAKE_BINARY_DIR}/win32-lane")
set(lane_args
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake
  -DCMAKE_BUILD_TYPE=Release
  -DVELKARO_WERROR=${VELKARO_WERROR})
if(CCACHE_PROGRAM)
  list(APPEND lane_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()

file(GLOB lane_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/platform/win32/*_test.cpp")
set(lane_programs "")
foreach(src IN LISTS lane_tests)
  get_filename_component(name "${src}" NAME_WE)
  list(APPEND lane_programs "${VELKARO_LANE_DIR}/win32_${name}.exe")
endforeach()

ExternalProject_Add(velkaro_win32_lane
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/tests/platform/win32"
  BINARY_DIR "${VELKARO_LANE_DIR}"
  CMAKE_GENERATOR "${CMAKE_GENERATOR}"
  CMAKE_ARGS ${lane_args}
  # The inner build decides what is out of date.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${lane_programs}
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD OFF)

if(NOT VELKARO_BUILD_TESTS)
  return()
endif()
if(NOT VELKARO_WINE64 OR NOT VELKARO_WINESERVER)
  message(WARNING "wine64 not found: the win32 tests are built but not registered")
  return()
endif()

set(VELKARO_WINEPREFIX "${VELKARO_LANE_DIR}/wineprefix")
set(wine_env "WINEPREFIX=${VELKARO_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=${VELKARO_WINE_DLL_OVERRIDES}")

add_test(NAME win32_wine_prefix
  COMMAND ${CMAKE_COMMAND} -DVELKARO_WINE64=${VELKARO_WINE64} -DVELKARO_WINESERVER=${VELKARO_WINESERVER}
          -DVELKARO_WINEPREFIX=${VELKARO_WINEPREFIX} -P "${CMAKE_SOURCE_DIR}/cmake/Win32Lane.cmake")
set_tests_properties(win32_wine_prefix PROPERTIES LABELS win32 TIMEOUT 1200 FIXTURES_SETUP win32_wine)

foreach(program IN LISTS lane_programs)
  get_filename_component(name "${program}" NAME_WE)
  add_test(NAME ${name} COMMAND "${VELKARO_WINE64}" "${program}" WORKING_DIRECTORY "${VELKARO_LANE_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS win32 TIMEOUT 600 FIXTURES_REQUIRED win32_wine
    ENVIRONMENT "${wine_env}" ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
endforeach()
