// SPDX-License-Identifier: MIT
#include "clipboard_html.h"

// Walks the bytes once with at most one span open, closing it and opening the next only where the
// colour changes, so a run of one colour costs a single span. Each byte adds exactly one visible
// character, escaped or substituted where HTML or a control code calls for it.
QString ClipboardHtml(std::string_view text, const std::vector<uint8_t>& colors,
                      const std::vector<QColor>& palette, const QString& family) {
    QString html = QStringLiteral("<html><body><pre style=\"font-family: '%1', monospace\">")
                       .arg(family.toHtmlEscaped());
    uint8_t open = 0;  // colour of the open span
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        // The bounds checks make a missing or out-of-range colour 0: with three palette entries,
        // "abcd" coloured 0, 2, 2, 9 gives one span around "bc".
        const uint8_t color = i < colors.size() && colors[i] < palette.size() ? colors[i] : 0;
        if (color != open) {
            if (open != 0)
                html += QStringLiteral("</span>");
            if (color != 0) {
                html += QStringLiteral("<span style=\"color: %1\">").arg(palette[color].name());
            }
            open = color;
        }
        if (byte == '<') {
            html += QStringLiteral("&lt;");
        } else if (byte == '>') {
            html += QStringLiteral("&gt;");
        } else if (byte == '&') {
            html += QStringLiteral("&amp;");
        } else if (byte == 127) {
            // DEL needs its own case: 0x2400 + 127 would be 0x247F, not its picture.
            html += QChar(0x2421);
        } else if (byte < 32 && byte != 9 && byte != 10) {
            html += QChar(char16_t(0x2400 + byte));  // control pictures
        } else if (byte >= 128 && byte < 160) {
            html += QChar(0x00B7);
        } else {
            html += QChar(char16_t(byte));
        }
    }
    if (open != 0)
        html += QStringLiteral("</span>");
    html += QStringLiteral("</pre></body></html>");
    return html;
}
