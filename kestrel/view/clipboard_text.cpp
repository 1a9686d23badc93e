#include "clipboard_text.h"

std::string UniformLineBreaks(std::string_view text) {
    std::string crOnly(text);
    for (char& c : crOnly)
        if (c == '\n') c = '\r';

    std::string merged;
    merged.reserve(crOnly.size());
    for (size_t i = 0; i < crOnly.size(); ++i) {
        merged += crOnly[i];
        if (crOnly[i] == '\r' && i + 1 < crOnly.size() && crOnly[i + 1] == '\r') ++i;
    }

    std::string out;
    out.reserve(merged.size() + merged.size() / 8);
    for (char c : merged) {
        out += c;
        if (c == '\r') out += '\n';
    }
    return out;
}
