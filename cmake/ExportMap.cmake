# Writes the version script of libkestrova.so: the C functions that the public headers declare
# are global, every other name is local (the kit's classes and helpers, including its own
# ks_-named internals, and the linker's). No version node: the names carry no symbol version.
# Run as: cmake -DCC=<c compiler> -DINCLUDE_DIR=<include/> -DOUT=<map> -P ExportMap.cmake
set(work "${OUT}.d")
file(MAKE_DIRECTORY "${work}")
file(GLOB headers "${INCLUDE_DIR}/ks_*.h")
set(source "")
foreach(h IN LISTS headers)
  string(APPEND source "#include \"${h}\"\n")
endforeach()
file(WRITE "${work}/declared.c" "${source}")
execute_process(COMMAND "${CC}" -std=c11 -fsyntax-only -I "${INCLUDE_DIR}"
    -aux-info "${work}/declared.txt" "${work}/declared.c"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not read the declarations of ${INCLUDE_DIR}")
endif()
file(STRINGS "${work}/declared.txt" lines)
set(names "")
foreach(line IN LISTS lines)
  # -aux-info writes one prototype a line, after a comment naming its header.
  if(line MATCHES "^/\\* ${INCLUDE_DIR}/" AND line MATCHES "[ *]([A-Za-z_][A-Za-z0-9_]*) \\(")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "no function declared in ${INCLUDE_DIR}")
endif()
list(JOIN names ";\n    " globals)
file(WRITE "${OUT}.new" "{\n  global:\n    ${globals};\n  local: *;\n};\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
