# Ships an object stripped and keeps its debug information apart, so that a crash report from a
# user's machine can still be read: OBJECT keeps its build id and gains a debug link (name and
# CRC of DEBUG_FILE); DEBUG_FILE holds the debug information.
#
#   cmake -DPELLARK_OBJCOPY=objcopy -DOBJECT=FILE -DDEBUG_FILE=FILE -P split_debug.cmake
#
# or, included in an install script, pellark_split_installed(<paths relative to the prefix>):
# each installed object's debug information goes to <prefix>.debug/<path>.debug, and
# <prefix>.debug/.build-id/<xx>/<rest>.debug links to it, the layout gdb searches by build id.

function(pellark_split_debug object debug_file)
  get_filename_component(dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${PELLARK_OBJCOPY}" --only-keep-debug "${object}" "${debug_file}"
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "objcopy --only-keep-debug ${object}: ${why}")
  endif()
  # A debug link left by an earlier split is replaced, not doubled.
  execute_process(COMMAND "${PELLARK_OBJCOPY}" --strip-debug --strip-unneeded
                          --remove-section=.gnu_debuglink "--add-gnu-debuglink=${debug_file}"
                          "${object}"
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "objcopy --strip-debug ${object}: ${why}")
  endif()
endfunction()

# The object's GNU build id in hex, as readelf shows its note.
function(pellark_build_id object out)
  execute_process(COMMAND "${PELLARK_READELF}" --notes "${object}"
                  OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
  string(REGEX MATCH "Build ID: ([0-9a-f]+)" found "${notes}")
  if(failed OR NOT found)
    message(FATAL_ERROR "${object} has no build id")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(pellark_split_installed objects)
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  set(debug_root "${prefix}.debug")
  # The links of an earlier install would name objects that are gone; this install makes them all.
  file(REMOVE_RECURSE "${debug_root}/.build-id")
  foreach(relative IN LISTS objects)
    set(debug_file "${debug_root}/${relative}.debug")
    message(STATUS "Splitting: ${prefix}/${relative} -> ${debug_file}")
    pellark_split_debug("${prefix}/${relative}" "${debug_file}")
    pellark_build_id("${prefix}/${relative}" id)
    string(SUBSTRING "${id}" 0 2 head)
    string(SUBSTRING "${id}" 2 -1 rest)
    file(MAKE_DIRECTORY "${debug_root}/.build-id/${head}")
    file(CREATE_LINK "../../${relative}.debug" "${debug_root}/.build-id/${head}/${rest}.debug"
         SYMBOLIC)
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND OBJECT)
  pellark_split_debug("${OBJECT}" "${DEBUG_FILE}")
endif()
