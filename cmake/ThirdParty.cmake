# Imported targets for the libraries that scripts/bootstrap extracts into
# third_party/. Their include folders are SYSTEM so their headers add no
# warnings to ours.
set(QUILLO_TP "${PROJECT_SOURCE_DIR}/third_party")
foreach(piece duckdb onnxruntime usearch blake3)
  if(NOT EXISTS "${QUILLO_TP}/${piece}")
    message(FATAL_ERROR "third_party/${piece} is missing: run scripts/bootstrap first")
  endif()
endforeach()

add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION "${QUILLO_TP}/duckdb/lib/libduckdb.so"
  IMPORTED_SONAME "libduckdb.so"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUILLO_TP}/duckdb/include"
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLO_TP}/duckdb/include")

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QUILLO_TP}/onnxruntime/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUILLO_TP}/onnxruntime/include"
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLO_TP}/onnxruntime/include")

add_library(usearch INTERFACE IMPORTED GLOBAL)
set_target_properties(usearch PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUILLO_TP}/usearch/include"
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLO_TP}/usearch/include"
  INTERFACE_COMPILE_DEFINITIONS "USEARCH_USE_NUMKONG=0")

# BLAKE3: the reference C code with its x86-64 assembly and run-time dispatch.
enable_language(ASM)
set(B3 "${QUILLO_TP}/blake3/c")
add_library(blake3 STATIC
  ${B3}/blake3.c ${B3}/blake3_dispatch.c ${B3}/blake3_portable.c
  ${B3}/blake3_sse2_x86-64_unix.S ${B3}/blake3_sse41_x86-64_unix.S
  ${B3}/blake3_avx2_x86-64_unix.S ${B3}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${B3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Every binary finds the shared libraries in ../lib beside it.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
foreach(so "duckdb/lib/libduckdb.so" "onnxruntime/lib/libonnxruntime.so.1")
  get_filename_component(name "${so}" NAME)
  file(CREATE_LINK "${QUILLO_TP}/${so}" "${CMAKE_BINARY_DIR}/lib/${name}" SYMBOLIC)
endforeach()
