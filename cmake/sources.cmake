# The program's source lists, shared by the main build and the fuzz build.
#
# Portable code is globbed from src/<folder>/, so a new file or a new folder
# needs no edit here. Code for one system carries the system in its name
# (*_posix.cc, *_linux.cc, *_win32.cc, and their *_test.cc) and is left out
# of the glob: it is listed by hand below, one list per system, and only the
# list of the system being built is compiled. A system file that no list
# names, or a listed file that is gone, stops the configure step, so such a
# file is neither silently dropped nor compiled on the wrong system.
#
# Sets, as absolute paths:
#   TWINSWEEP_CORE_SOURCES       twinsweep_core: src/ without the entry
#                                points, unit tests and benchmarks
#   TWINSWEEP_MAIN_SOURCE        the entry point of the system being built
#   TWINSWEEP_UNIT_TEST_SOURCES  the unit tests (*_test.cc under src/)
#   TWINSWEEP_TESTKIT_SOURCES    the test kit's packet builder
#                                (tests/fixtures/ without make_sample.cc
#                                and test_build_main.cc)

get_filename_component(_twinsweep_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Everything *_posix.cc and *_linux.cc: the Linux build, and the start of a
# build for other POSIX systems (memory_linux.cc would want a sibling there).
set(TWINSWEEP_POSIX_SOURCES
    src/platform/clock_posix.cc
    src/platform/console_posix.cc
    src/platform/files_posix.cc
    src/platform/memory_linux.cc
    src/platform/serial_posix.cc
    src/platform/signals_posix.cc)
set(TWINSWEEP_POSIX_TEST_SOURCES
    src/platform/memory_linux_test.cc
    src/platform/serial_posix_test.cc)

# The Windows build (cross-compiled with mingw-w64,
# cmake/mingw-w64-x86_64.cmake). Its unit tests are those of the portable
# code, run on Linux; the Windows program is tested end to end.
set(TWINSWEEP_WIN32_SOURCES
    src/platform/clock_win32.cc
    src/platform/console_win32.cc
    src/platform/files_win32.cc
    src/platform/memory_win32.cc
    src/platform/serial_win32.cc
    src/platform/signals_win32.cc)
set(TWINSWEEP_WIN32_TEST_SOURCES)

# The program's entry point: main() on POSIX, wmain() on Windows, which
# takes the arguments and the environment in UTF-16.
set(TWINSWEEP_POSIX_MAIN src/run/main.cc)
set(TWINSWEEP_WIN32_MAIN src/run/main_win32.cc)

set(_twinsweep_system_regex "_(posix|linux|win32)(_test)?\\.cc$")

# Every system file must be in a list, and every listed file must exist.
file(GLOB _twinsweep_system_files CONFIGURE_DEPENDS
     RELATIVE ${_twinsweep_root} ${_twinsweep_root}/src/*/*.cc)
list(FILTER _twinsweep_system_files INCLUDE REGEX "${_twinsweep_system_regex}")
set(_twinsweep_listed ${TWINSWEEP_POSIX_SOURCES} ${TWINSWEEP_POSIX_TEST_SOURCES}
    ${TWINSWEEP_WIN32_SOURCES} ${TWINSWEEP_WIN32_TEST_SOURCES}
    ${TWINSWEEP_WIN32_MAIN})
foreach(_file IN LISTS _twinsweep_system_files)
  if(NOT _file IN_LIST _twinsweep_listed)
    message(FATAL_ERROR "${_file} is for one system but in no system's list: "
                        "add it to cmake/sources.cmake")
  endif()
endforeach()
foreach(_file IN LISTS _twinsweep_listed)
  if(NOT EXISTS ${_twinsweep_root}/${_file})
    message(FATAL_ERROR "${_file} is listed in cmake/sources.cmake but does "
                        "not exist")
  endif()
endforeach()

if(WIN32)
  set(_twinsweep_system_sources ${TWINSWEEP_WIN32_SOURCES})
  set(_twinsweep_system_tests ${TWINSWEEP_WIN32_TEST_SOURCES})
  set(TWINSWEEP_MAIN_SOURCE ${_twinsweep_root}/${TWINSWEEP_WIN32_MAIN})
else()
  set(_twinsweep_system_sources ${TWINSWEEP_POSIX_SOURCES})
  set(_twinsweep_system_tests ${TWINSWEEP_POSIX_TEST_SOURCES})
  set(TWINSWEEP_MAIN_SOURCE ${_twinsweep_root}/${TWINSWEEP_POSIX_MAIN})
endif()
list(TRANSFORM _twinsweep_system_sources PREPEND ${_twinsweep_root}/)
list(TRANSFORM _twinsweep_system_tests PREPEND ${_twinsweep_root}/)

file(GLOB TWINSWEEP_CORE_SOURCES CONFIGURE_DEPENDS ${_twinsweep_root}/src/*/*.cc)
list(FILTER TWINSWEEP_CORE_SOURCES EXCLUDE REGEX
     "_test\\.cc$|_bench\\.cc$|/main\\.cc$|${_twinsweep_system_regex}")
list(APPEND TWINSWEEP_CORE_SOURCES ${_twinsweep_system_sources})

file(GLOB TWINSWEEP_UNIT_TEST_SOURCES CONFIGURE_DEPENDS
     ${_twinsweep_root}/src/*/*_test.cc)
list(FILTER TWINSWEEP_UNIT_TEST_SOURCES EXCLUDE REGEX "${_twinsweep_system_regex}")
list(APPEND TWINSWEEP_UNIT_TEST_SOURCES ${_twinsweep_system_tests})

file(GLOB TWINSWEEP_TESTKIT_SOURCES CONFIGURE_DEPENDS
     ${_twinsweep_root}/tests/fixtures/*.cc)
list(FILTER TWINSWEEP_TESTKIT_SOURCES EXCLUDE REGEX
     "/make_sample\\.cc$|/test_build_main\\.cc$")
