# Writes a C++ source that holds files as byte arrays, one function per file returning its
# contents: cmake -DOUTPUT=out.cpp -DHEADER=name.h -DFILES="a.html;b.js" -P K5EmbedFiles.cmake
# The function of web/panel.html is web_asset_panel_html().
set(content "// Generated from the files of the page at build time; edit those instead.\n")
string(APPEND content "#include \"${HEADER}\"\n\nnamespace station {\n")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND content "\nconst std::string &web_asset_${id}() {\n"
                        "    static const char bytes[] = {${bytes} 0};\n"
                        "    static const std::string text(bytes, sizeof bytes - 1);\n"
                        "    return text;\n}\n")
endforeach()
string(APPEND content "\n}  // namespace station\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
