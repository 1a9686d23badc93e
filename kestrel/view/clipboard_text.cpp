// SPDX-License-Identifier: MIT
#include "clipboard_text.h"

std::string UniformLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            out += c;
            continue;
        }
        // The pane shows each line feed as a break, so two line feeds never merge.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if ((c == '\r' && (next == '\n' || next == '\r')) || (c == '\n' && next == '\r'))
            ++i;
        out += "\r\n";
    }
    return out;
}
