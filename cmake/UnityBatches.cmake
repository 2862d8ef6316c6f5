# Batches of sources compiled as one translation unit each.
#
# CMake's own unity build writes batch files that include their sources by
# absolute path, so a clone of the project in another folder (every CI run)
# compiles each batch without the compiler cache. The batch files written
# here name their sources relative to the checkout (found through the
# project's include path), so the same batch hashes the same in any clone.
#
#   quillo_unity_batch(<target> <name> <source>...)
#
# compiles the sources (absolute paths, in the order given) as one unit,
# ${CMAKE_BINARY_DIR}/unity/<name>.cpp; a batch of one file compiles that
# file as it is. The target must have the project's folder on its include
# path. A batch file is rewritten only when its list changes, so a new
# configure does not rebuild every batch.
function(quillo_unity_batch target name)
  set(files ${ARGN})
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  set(content "// One translation unit of ${target}, written by cmake/UnityBatches.cmake.\n")
  foreach(f ${files})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/unity/${name}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

# Puts `sources` (absolute paths) into batches of at most `batch` files of
# one folder, in path order, each compiled by quillo_unity_batch as
# <target>_<n>. The variable `listing` of the caller gets one
# "<batch>\t<path from the checkout>" line per source.
function(quillo_unity_batches target batch listing)
  set(sources ${ARGN})
  list(SORT sources)
  set(dir "")
  set(n 0)
  set(group 0)
  set(members "")
  set(out "")
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_filename_component(d ${rel} DIRECTORY)
    if(NOT d STREQUAL dir OR n EQUAL batch)
      quillo_unity_batch(${target} ${target}_${group} ${members})
      set(members "")
      math(EXPR group "${group} + 1")
      set(dir ${d})
      set(n 0)
    endif()
    math(EXPR n "${n} + 1")
    list(APPEND members ${src})
    string(APPEND out "${target}_${group}\t${rel}\n")
  endforeach()
  quillo_unity_batch(${target} ${target}_${group} ${members})
  set(${listing} "${out}" PARENT_SCOPE)
endfunction()
