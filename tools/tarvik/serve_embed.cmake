# cmake -DIN=serve_page.html -DOUT=serve_page.cpp -P serve_embed.cmake: the page as
# a C++ string, so that the tool serves it with nothing read or fetched at run time.
file(READ "${IN}" page)
string(FIND "${page}" ")tarvik_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the string's end marker")
endif()
file(WRITE "${OUT}.tmp" "// Made from serve_page.html by serve_embed.cmake: edit the page, not this.\n"
  "#include \"serve.h\"\n\nnamespace tool {\n\nconst std::string &ServePage() {\n"
  "    static const std::string page = R\"tarvik_page(${page})tarvik_page\";\n    return page;\n}\n\n}  // namespace tool\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
