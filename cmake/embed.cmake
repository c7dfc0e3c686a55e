# kavrel_embed(OUTPUT out.cpp NAMESPACE ns FILES name=path ...) generates a source that defines, for
# each file, `std::string_view ns::name()` returning the file's bytes, so resources ship inside the
# executable. The source is regenerated whenever one of the files changes.
function(kavrel_embed)
  cmake_parse_arguments(EMBED "" "OUTPUT;NAMESPACE" "FILES" ${ARGN})
  set(specs "")
  set(depends "")
  foreach(entry IN LISTS EMBED_FILES)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 1 path)
    list(APPEND depends "${path}")
    list(APPEND specs "${entry}")
  endforeach()
  string(REPLACE ";" "|" specs_arg "${specs}")
  add_custom_command(
    OUTPUT "${EMBED_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${EMBED_OUTPUT}" "-DNAMESPACE=${EMBED_NAMESPACE}"
            "-DSPECS=${specs_arg}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake"
    DEPENDS ${depends} "${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake"
    COMMENT "Embedding resources into ${EMBED_OUTPUT}"
    VERBATIM)
endfunction()
