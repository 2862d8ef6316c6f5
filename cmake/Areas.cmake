# One static library per area folder, with the areas it uses named
# explicitly, and a check at the end of configuration that the core
# libraries never reach an application library and form no cycle.
#
#   quillo_area(<core|app> <area> [AREAS <layer>_<area>...] [LIBS <target>...])
#
# builds quillo_<layer>_<area> from <layer>/<area>/**/*.cpp. A folder
# holding only headers becomes an interface library.
#
# quillo_area_unity_groups() then compiles each library's sources in batches
# of up to QUILLO_LIBRARY_UNITY_BATCH files of one folder, each batch one
# translation unit (cmake/UnityBatches.cmake): the headers every source
# includes (DuckDB, JSON, fmt, the server state) are parsed and their
# templates compiled once a batch instead of once a file. 1 compiles each
# file alone.

set(QUILLO_LIBRARY_UNITY_BATCH 8 CACHE STRING
  "Library source files compiled together in one translation unit (1: each alone)")
# The layers whose libraries compile in batches.
set(quillo_library_unity_layers core app)
# Library sources that compile alone. In a batch, a file sees every
# file-scope name, alias and macro of the files before it: these would
# clash with a neighbour's helper of the same name, or let a call silently
# reach the neighbour's overload. tools/check_unity_batches.py finds such
# files (the `UnityBatches` test runs it over the batches written at
# configure time). Sources with their own compile options or definitions
# always compile alone.
set(quillo_library_unity_alone
  app/api/ingest/frame_ingest.cpp app/batch/import_switches.cpp app/bridge/lr_crash_watchdog.cpp
  app/cloud/albums.cpp app/home_index/dashboard_routes.cpp app/home_index/places_sql.cpp
  app/keywords/park_unconfirmed.cpp app/lightroom/direct_acquire.cpp app/lightroom/lrcat_metadata.cpp
  app/metadata/file_target.cpp app/photos/apple_helper.cpp app/places/geo_context.cpp
  app/review/columnar.cpp app/review/photo_ids.cpp app/shell/app_menu.cpp app/sources/add.cpp
  app/sources/folder_scan.cpp app/sources/photolab.cpp app/sources/system_links.cpp
  core/browse/browse_query.cpp core/decode/image_source/jpeg_codec.cpp
  core/decode/image_source/photo_meta.cpp core/home_index/gear_agg.cpp core/inference/detector.cpp
  core/keywords/analysis_taxon.cpp core/keywords/lineage.cpp core/lightroom/catalog_tree.cpp
  core/lightroom/keyword_tree.cpp core/metadata/metadata_sync/packet_rewrite.cpp
  core/metadata/xmp/container.cpp core/places/city_index.cpp core/review/collections/binomial.cpp core/thesaurus/resolve.cpp)

function(quillo_area layer area)
  cmake_parse_arguments(A "" "" "AREAS;LIBS" ${ARGN})
  set(t quillo_${layer}_${area})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/${area}/*.cpp)
  if(srcs)
    add_library(${t} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${t} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${t} ${scope} ${PROJECT_SOURCE_DIR})
  set(areas "")
  foreach(d ${A_AREAS})
    list(APPEND areas quillo_${d})
  endforeach()
  target_link_libraries(${t} ${scope} ${areas} ${A_LIBS})
  set_property(TARGET ${t} PROPERTY QUILLO_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY QUILLO_AREA_TARGETS ${t})
endfunction()

# Assigns the sources of every area library to unity batches of at most
# QUILLO_LIBRARY_UNITY_BATCH files of one folder, in path order, and writes
# the batches (one `<batch>\t<path>` line per source) to
# ${CMAKE_BINARY_DIR}/unity_batches_libraries.txt for the clash check. Runs
# once every area is declared, so that per-source properties set after an
# area's declaration are seen.
function(quillo_area_unity_groups)
  set(listing "")
  if(QUILLO_LIBRARY_UNITY_BATCH GREATER 1)
    get_property(targets GLOBAL PROPERTY QUILLO_AREA_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_property(layer TARGET ${t} PROPERTY QUILLO_LAYER)
      if(type STREQUAL "INTERFACE_LIBRARY" OR NOT layer IN_LIST quillo_library_unity_layers)
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      set(batched "")
      foreach(src ${sources})
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        if(rel IN_LIST quillo_library_unity_alone)
          continue()
        endif()
        set(own "")
        foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(v ${src} TARGET_DIRECTORY ${t} ${p})
          if(v)
            set(own ON)
          endif()
        endforeach()
        if(NOT own)
          list(APPEND batched ${src})
        endif()
      endforeach()
      quillo_unity_batches(${t} ${QUILLO_LIBRARY_UNITY_BATCH} batches ${batched})
      string(APPEND listing "${batches}")
    endforeach()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/unity_batches_libraries.txt "${listing}")
endfunction()

# Depth-first walk over the libraries `t` really links (however they were
# added); appends to `out` every area library reached and fails on a core
# library that reaches an app library or on a cycle among core libraries.
function(_quillo_walk t path out)
  get_property(areas GLOBAL PROPERTY QUILLO_AREA_TARGETS)
  get_target_property(type ${t} TYPE)
  set(links "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l1 ${t} LINK_LIBRARIES)
    if(l1)
      list(APPEND links ${l1})
    endif()
  endif()
  get_target_property(l2 ${t} INTERFACE_LINK_LIBRARIES)
  if(l2)
    list(APPEND links ${l2})
  endif()
  list(REMOVE_DUPLICATES links)
  list(FILTER links INCLUDE REGEX "^quillo_")
  set(reached ${${out}})
  foreach(l ${links})
    if(NOT l IN_LIST areas)
      continue()
    endif()
    get_property(layer TARGET ${l} PROPERTY QUILLO_LAYER)
    if(layer STREQUAL "app")
      message(FATAL_ERROR "layering: ${path} -> ${l}: a core library links an app library")
    endif()
    if(l IN_LIST path)
      message(FATAL_ERROR "layering: core areas form a cycle: ${path} -> ${l}")
    endif()
    if(NOT l IN_LIST reached)
      list(APPEND reached ${l})
      set(sub ${reached})
      _quillo_walk(${l} "${path};${l}" sub)
      set(reached ${sub})
    endif()
  endforeach()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

function(quillo_check_layering)
  get_property(targets GLOBAL PROPERTY QUILLO_AREA_TARGETS)
  foreach(t ${targets})
    get_property(layer TARGET ${t} PROPERTY QUILLO_LAYER)
    if(layer STREQUAL "core")
      set(reached "")
      _quillo_walk(${t} "${t}" reached)
    endif()
  endforeach()
endfunction()
