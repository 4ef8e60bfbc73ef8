# Fixes the core manifest at build time. Either QUILLON_CORE_MANIFEST gives
# the text ("name=sha256;" entries), or QUILLON_CORES_DIR names a folder of
# core executables from which the manifest is computed, so a release never
# ships a digest that does not match its cores. Both empty: development build.
include(${CMAKE_SOURCE_DIR}/cmake/core-manifest.cmake)
set(QUILLON_CORE_MANIFEST "" CACHE STRING "Core manifest: name=sha256hex; entries (empty = development build)")
set(QUILLON_CORES_DIR "" CACHE PATH "Folder of core executables to compute the manifest from")

set(manifest "${QUILLON_CORE_MANIFEST}")
if(QUILLON_CORES_DIR)
  if(manifest)
    message(FATAL_ERROR "Set QUILLON_CORE_MANIFEST or QUILLON_CORES_DIR, not both")
  endif()
  quillon_compute_manifest("${QUILLON_CORES_DIR}" manifest)
  file(GLOB core_files LIST_DIRECTORIES false "${QUILLON_CORES_DIR}/*")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${core_files})
  message(STATUS "Core manifest computed from ${QUILLON_CORES_DIR}: ${manifest}")
endif()
quillon_manifest_header("${manifest}" "${CMAKE_BINARY_DIR}/generated")
