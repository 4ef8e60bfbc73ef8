# quillon_compute_manifest(<folder> <out-var>): the core manifest of the core
# executables found in <folder>: "name=sha256;" for each file whose name,
# lowercased, is an allowed core name, in sorted order. Fails when none is there.
function(quillon_compute_manifest dir out)
  file(GLOB core_files LIST_DIRECTORIES false "${dir}/*")
  list(SORT core_files)
  set(manifest "")
  foreach(f ${core_files})
    get_filename_component(base "${f}" NAME)
    string(TOLOWER "${base}" lower)
    if(lower MATCHES "^quillon-core(-compatible|-ia32|-arm64)?\\.exe$")
      file(SHA256 "${f}" digest)
      string(APPEND manifest "${base}=${digest};")
    endif()
  endforeach()
  if(manifest STREQUAL "")
    message(FATAL_ERROR "${dir} holds no core executable with an allowed name")
  endif()
  set(${out} "${manifest}" PARENT_SCOPE)
endfunction()

# quillon_manifest_header(<manifest> <folder>): writes <folder>/cmd/manifest_gen.h.
function(quillon_manifest_header manifest dir)
  if(manifest MATCHES "[\"\\\\]")
    message(FATAL_ERROR "Core manifest must not contain quotes or backslashes")
  endif()
  file(CONFIGURE OUTPUT "${dir}/cmd/manifest_gen.h" CONTENT
"// Generated at configure time from QUILLON_CORE_MANIFEST or QUILLON_CORES_DIR.
#pragma once
#define QUILLON_CORE_MANIFEST \"${manifest}\"
")
endfunction()
