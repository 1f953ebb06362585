# The Windows release zip: cmake -P cmake/windows_release.cmake, with
#   EXE     the built twnsweep.exe
#   STRIP   the strip of the Windows toolchain
#   SOURCE  the repository (README.md, LICENSE)
#   MANUAL  the manual page with its version filled in (build/twnsweep.1)
#   OUT     the zip to write
# The zip holds one folder, twinsweep-<version>/: twnsweep.exe without its
# debugging data, README.txt, LICENSE.txt and twnsweep.txt (the manual
# page as plain text, groff's), the texts with the CR LF line ends of
# Windows' own text files.
foreach(var EXE STRIP SOURCE MANUAL OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_release.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(_out_dir "${OUT}" DIRECTORY)
set(_name twinsweep-${VERSION})
set(_stage "${_out_dir}/release-stage")
file(REMOVE_RECURSE "${_stage}")
file(MAKE_DIRECTORY "${_stage}/${_name}")

execute_process(COMMAND "${STRIP}" -o "${_stage}/${_name}/twnsweep.exe" "${EXE}"
                RESULT_VARIABLE _stripped)
if(NOT _stripped EQUAL 0)
  message(FATAL_ERROR "cannot strip ${EXE}")
endif()

# The manual as text: -Tascii without overstriking for bold and underline.
execute_process(COMMAND groff -man -Tascii -P-c -P-b -P-o -P-u "${MANUAL}"
                OUTPUT_VARIABLE _manual RESULT_VARIABLE _rendered)
if(NOT _rendered EQUAL 0 OR _manual STREQUAL "")
  message(FATAL_ERROR "cannot render ${MANUAL} with groff (groff-base)")
endif()

function(_write_text path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()
file(READ "${SOURCE}/README.md" _readme)
file(READ "${SOURCE}/LICENSE" _license)
_write_text("${_stage}/${_name}/README.txt" "${_readme}")
_write_text("${_stage}/${_name}/LICENSE.txt" "${_license}")
_write_text("${_stage}/${_name}/twnsweep.txt" "${_manual}")

file(REMOVE "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT}" --format=zip
                        "${_name}"
                WORKING_DIRECTORY "${_stage}" RESULT_VARIABLE _zipped)
if(NOT _zipped EQUAL 0)
  message(FATAL_ERROR "cannot write ${OUT}")
endif()
file(REMOVE_RECURSE "${_stage}")
message(STATUS "Windows release: ${OUT}")
