# The layers of src/, lowest first, and the check that every #include "..." under src/ points
# down that order or stays within its own layer.
#
#   base      what a platform would provide
#   records   the plain records every layer exchanges, with their JSON and text forms
#   pkg       reusable packages
#   config    the configuration document
#   backend   backend wire payloads, clients and stores
#   internal  the agent's own packages
#   cmd       the programs
#
# Run as a test: cmake -DMV_SOURCE_ROOT=<src> -DMV_WORK_DIR=<scratch dir> -P layers.cmake
# It first checks itself on a small tree it writes to MV_WORK_DIR, then checks MV_SOURCE_ROOT and
# fails naming each include that points up. Includes whose first folder is no layer (third-party
# and test-helper headers) are not checked; a folder of src/ that is no layer is an error.
cmake_minimum_required(VERSION 3.25)

set(MV_LAYERS base records pkg config backend internal cmd)

# Sets `out_var` to the list of "file: #include \"header\" (from -> to)" findings for every
# include under `root` that points up, and `out_unplaced` to the folders of `root` that are no
# layer.
function(mv_upward_includes root out_var out_unplaced)
  set(found)
  set(unplaced)
  file(GLOB top RELATIVE "${root}" "${root}/*")
  foreach(d IN LISTS top)
    if(IS_DIRECTORY "${root}/${d}" AND NOT d IN_LIST MV_LAYERS)
      list(APPEND unplaced "${d}")
    endif()
  endforeach()
  file(GLOB_RECURSE files RELATIVE "${root}" "${root}/*.h" "${root}/*.cpp")
  list(SORT files)
  foreach(f IN LISTS files)
    string(REGEX MATCH "^[^/]+" from "${f}")
    list(FIND MV_LAYERS "${from}" from_rank)
    if(from_rank LESS 0)
      continue()
    endif()
    file(STRINGS "${root}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
      if(NOT inc MATCHES "/")
        continue()
      endif()
      string(REGEX MATCH "^[^/]+" to "${inc}")
      list(FIND MV_LAYERS "${to}" to_rank)
      if(to_rank GREATER from_rank)
        list(APPEND found "${f}: #include \"${inc}\" (${from} -> ${to})")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
  set(${out_unplaced} "${unplaced}" PARENT_SCOPE)
endfunction()

# --- the check checks itself on a tree it knows --------------------------------------------------
if(NOT MV_WORK_DIR)
  message(FATAL_ERROR "MV_WORK_DIR (a scratch directory) is not set")
endif()
set(fixture "${MV_WORK_DIR}/layers_fixture")
file(REMOVE_RECURSE "${fixture}")
# includer | included | whether the arrow points up
set(cases
    "records/a.h|base/b.h|no"
    "internal/x/a.cpp|internal/y/b.h|no"
    "cmd/m/main.cpp|internal/x/a.h|no"
    "backend/s/a.h|config/c.h|no"
    "pkg/p/a.h|records/r.h|no"
    "base/a.cpp|records/r.h|yes"
    "config/a.h|internal/types/t.h|yes"
    "pkg/p/b.cpp|backend/core/c.h|yes"
    "records/b.h|cmd/m/m.h|yes"
    "pkg/p/c.h|gtest/gtest.h|no"
    "pkg/p/d.h|stub.h|no")
set(want)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(GET parts 2 up)
  # Each case gets its own file so that findings name their case.
  string(REGEX REPLACE "(\\.[a-z]+)$" "_${n}\\1" from "${from}")
  math(EXPR n "${n} + 1")
  file(WRITE "${fixture}/${from}" "#pragma once\n\n  #  include \"${to}\"  // a comment\n")
  if(up STREQUAL "yes")
    string(REGEX MATCH "^[^/]+" a "${from}")
    string(REGEX MATCH "^[^/]+" b "${to}")
    list(APPEND want "${from}: #include \"${to}\" (${a} -> ${b})")
  endif()
endforeach()
file(MAKE_DIRECTORY "${fixture}/tools")
mv_upward_includes("${fixture}" got got_unplaced)
list(SORT want)
list(SORT got)
if(NOT got STREQUAL want OR NOT got_unplaced STREQUAL "tools")
  string(REPLACE ";" "\n  " want_text "${want}")
  string(REPLACE ";" "\n  " got_text "${got}")
  message(FATAL_ERROR "the layer check misjudges its own fixture:\nwant\n  ${want_text}\n"
                      "got\n  ${got_text}\nunplaced folders: ${got_unplaced} (want tools)")
endif()

# --- the tree ------------------------------------------------------------------------------------
if(NOT MV_SOURCE_ROOT OR NOT IS_DIRECTORY "${MV_SOURCE_ROOT}")
  message(FATAL_ERROR "MV_SOURCE_ROOT (the src/ folder) is not set or not a folder")
endif()
mv_upward_includes("${MV_SOURCE_ROOT}" up unplaced)
list(LENGTH up count)
foreach(u IN LISTS up)
  message("upward include: ${u}")
endforeach()
string(REPLACE ";" " " layers_text "${MV_LAYERS}")
if(unplaced)
  message(SEND_ERROR "folders of src/ with no place in the layer order (${layers_text}): "
                     "${unplaced}; add them to MV_LAYERS in cmake/layers.cmake")
endif()
if(count GREATER 0)
  message(FATAL_ERROR "${count} #include lines point up the layer order ${layers_text}")
endif()
message("every include of src/ keeps the layer order ${layers_text}")
