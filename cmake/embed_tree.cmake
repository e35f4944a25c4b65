# kelmaro_embed_tree(<target> <dir> <function> <patterns...>)
# Makes a static library whose one function `const kelmaro::FileTree& <function>()` returns
# every file under <dir> matching the patterns. The tree is globbed again at each build, so
# adding a file needs no build edit; a changed file rebuilds only this library.
set(KELMARO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed.cmake")

function(kelmaro_embed_tree target dir func)
  set(patterns ${ARGN})
  set(globs)
  foreach(p IN LISTS patterns)
    list(APPEND globs "${dir}/${p}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${globs})
  # Hidden files and folders (editor and VCS leftovers) are not part of a tree.
  set(kept)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${dir}" "${f}")
    if(NOT rel MATCHES "(^|/)\\.")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(files ${kept})
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(coff 1)
  else()
    set(coff 0)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed/${func}.cpp")
  # The list of names, rewritten only when it changes, so that a removed file regenerates too.
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/embed/${func}.files")
  string(REPLACE ";" "\n" names "${files}")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${names}\n" @ONLY)
  string(REPLACE ";" "\\;" pattern_arg "${patterns}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${dir}" "-DOUT=${out}" "-DFUNC=${func}" "-DPATTERNS=${pattern_arg}"
            "-DCOFF=${coff}" -P "${KELMARO_EMBED_SCRIPT}"
    DEPENDS ${files} "${list_file}" "${KELMARO_EMBED_SCRIPT}"
    COMMENT "Embedding ${dir}"
    VERBATIM)
  # .incbin reads the files behind the compiler's back: name them as the object's inputs.
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/cmd/sound")
endfunction()
