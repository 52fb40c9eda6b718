# Writes the page as a C++ source: cmake -DPAGE=index.html -DSOURCE=web_page.cpp -P embed_page.cmake
# A raw string literal keeps the generated file readable; its closing delimiter must not occur in
# the page.
file(READ "${PAGE}" page)
set(delimiter "kpx_page")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE} holds the raw string's closing delimiter )${delimiter}\"")
endif()
file(WRITE "${SOURCE}" "// Generated from the control page, web/index.html, by embed_page.cmake: edit that instead.
#include \"control/web_page.h\"

namespace kpx::control {

std::string_view WebPage() {
  static constexpr char page[] = R\"${delimiter}(${page})${delimiter}\";
  return {page, sizeof page - 1};
}

}  // namespace kpx::control
")
