# Files built into the program: a page's HTML becomes a std::string_view constant in a generated header.

set(KELVO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

# kelvo_embed_file(target file constant): makes <build folder of the caller>/<file>.h, holding
# `inline constexpr std::string_view <constant>` with the file's bytes, exactly; `target` includes it
# as "<file>.h" (e.g. "pages/recovery.html.h") and is rebuilt when the file changes.
function(kelvo_embed_file target file constant)
  set(input "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${file}.h")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DCONSTANT=${constant} -DSOURCE=${file}
            -P "${KELVO_EMBED_SCRIPT}"
    DEPENDS "${input}" "${KELVO_EMBED_SCRIPT}"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()
