// SPDX-License-Identifier: MIT
// The text that Copy puts on the clipboard as text/html: the copied bytes in a preformatted block
// in the pane's face, with the colours they are shown in.
#pragma once

#include <QColor>
#include <QString>

#include <cstdint>
#include <string_view>
#include <vector>

// `colors` holds each byte's index into `palette`; index 0 is black, the page's own colour, and
// gets no span. Control bytes appear as Unicode control pictures (U+2400-U+241F, U+2421) and
// bytes 128-159 as a middle dot, so that what was seen is what is pasted; TAB and LF stay.
QString ClipboardHtml(std::string_view text, const std::vector<uint8_t>& colors,
                      const std::vector<QColor>& palette, const QString& family);
