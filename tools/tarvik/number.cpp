// The one number parser of the tool: options, files' fields and the server's
// requests. A finite number and nothing around it (a NUL inside the text included).
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tool {

bool ParseNumber(const std::string &text, double &value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

}  // namespace tool
