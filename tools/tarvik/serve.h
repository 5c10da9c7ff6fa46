// The monitoring page of `tarvik serve`, compiled into the tool from
// tools/tarvik/serve_page.html (serve_embed.cmake writes it as a C++ string).
#pragma once

#include <string>

namespace tool {

const std::string &ServePage();

}  // namespace tool
