// SPDX-License-Identifier: MIT
// The pane's text path, drawing each cell with the painter, and the cells' ink that the cached
// path's pictures are made from: glyphs from the font without shaping, control bytes as boxes.
#include <QGlyphRun>
#include <QPainter>

#include <cmath>

#include "text_pane_impl.h"

// The grid in device pixels for a paint at this device-pixel ratio.
void TextPane::Impl::EnsureGrid(qreal dpr) {
    if (grid.Matches(dpr, charWidth, lineHeight, buffer.Columns()))
        return;
    grid.Set(dpr, charWidth, lineHeight, kMargin, buffer.Columns(), Placements(dpr));
    controlImages.clear();
    atlas.Reset(nullptr, QImage::Format_Invalid, nullptr, kHighlight);
    InvalidateFrame();
}

// Which fractions of a pixel the rasteriser places a glyph at alike, found by drawing one at
// each 64th: the same for every glyph of the font at this ratio.
CellGrid::Placements TextPane::Impl::Placements(qreal dpr) const {
    CellGrid::Placements same{};
    const quint32 glyph = glyphOf['M'];
    if (glyph == 0) {
        for (size_t k = 0; k < same.size(); ++k)
            same[k] = static_cast<uint8_t>(k);
        return same;
    }
    const int w = static_cast<int>(std::ceil(charWidth * dpr)) + 4;
    const int h = static_cast<int>(std::lround(lineHeight * dpr));
    std::vector<QImage> drawn;
    for (size_t k = 0; k < same.size(); ++k) {
        QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::white);
        QPainter p(&img);
        QGlyphRun run;
        run.setRawFont(rawFont);
        run.setGlyphIndexes({glyph});
        run.setPositions({QPointF((2 + static_cast<qreal>(k) / 64) / dpr, ascent)});
        p.setPen(Qt::black);
        p.drawGlyphRun(QPointF(0, 0), run);
        p.end();
        size_t match = 0;
        while (match < drawn.size() && drawn[match] != img)
            ++match;
        if (match == drawn.size())
            drawn.push_back(img);
        same[k] = static_cast<uint8_t>(match);
    }
    return same;
}

// A control byte's cell, made once for each colour and cell width.
const QImage& TextPane::Impl::ControlImage(uint8_t b, uint8_t color, int width) {
    const qint64 key = b | color << 8 | qint64{width} << 16;
    auto it = controlImages.find(key);
    if (it == controlImages.end()) {
        it = controlImages.insert(
            key, ControlCellImage(b, palette[color], width, grid.RowHeight(), grid.Dpr()));
    }
    return *it;
}

// A cell's ink, never its background: the text path's drawing, which the cell pictures
// are made with. Batched, a glyph waits for DrawGlyphs.
void TextPane::Impl::DrawInk(QPainter& p, uint8_t b, uint8_t color, qreal glyphX, qreal top,
                             int left, int width, bool batch) {
    if (b == kTab || b == kLineFeed)
        return;
    if (IsControl(b)) {
        p.drawImage(QPointF(left / grid.Dpr(), top), ControlImage(b, color, width));
    } else if (const quint32 glyph = glyphOf[b]; glyph != 0) {
        const QPointF at(glyphX, top + ascent);
        if (batch) {
            if (batches.size() <= color)
                batches.resize(size_t{color} + 1);
            batches[color].glyphs.append(glyph);
            batches[color].positions.append(at);
        } else {
            QGlyphRun run;
            run.setRawFont(rawFont);
            run.setGlyphIndexes({glyph});
            run.setPositions({at});
            p.setPen(palette[color]);
            p.drawGlyphRun(QPointF(0, 0), run);
        }
    } else {
        // Not in the font itself: drawn as text, which finds it in another font.
        p.setPen(palette[color]);
        p.drawText(QPointF(glyphX, top + ascent), QString(GlyphOf(b)));
    }
}

// The text path: each cell drawn with the painter.
void TextPane::Impl::PaintRowText(QPainter& p, Pos row, int y) {
    const Pos start = buffer.RowStart(row);
    const Pos end = buffer.RowEnd(row);
    const auto [selA, selB] = SelectionIn(start, end);
    const qreal dpr = grid.Dpr();
    int column = 0;
    for (Pos pos = start; pos < end; ++pos) {
        const uint8_t b = buffer.ByteAt(pos);
        const uint8_t color = buffer.ColorAt(pos);
        const int w = buffer.CellWidth(b, column);
        const int left = grid.Left(column);
        if (pos >= selA && pos < selB) {
            const int right = grid.Left(column + std::max(w, 1));
            p.fillRect(QRectF(left / dpr, y, (right - left) / dpr, lineHeight), kHighlight);
        }
        DrawInk(p, b, color, X(column), y, left, grid.Left(column + 1) - left, true);
        column += w;
    }
}

void TextPane::Impl::DrawGlyphs(QPainter& p) {
    QGlyphRun run;
    run.setRawFont(rawFont);
    for (size_t color = 0; color < batches.size(); ++color) {
        GlyphBatch& batch = batches[color];
        if (batch.glyphs.isEmpty())
            continue;
        run.setGlyphIndexes(batch.glyphs);
        run.setPositions(batch.positions);
        p.setPen(palette[color]);
        p.drawGlyphRun(QPointF(0, 0), run);
        batch.glyphs.clear();
        batch.positions.clear();
    }
}

void TextPane::Impl::PaintText(QPainter& p) {
    const qreal dpr = p.deviceTransform().m11();
    EnsureGrid(dpr > 0 ? dpr : 1);
    p.fillRect(q->viewport()->rect(), Qt::white);
    p.setFont(font);
    const int height = q->viewport()->height();
    const Pos rows = buffer.RowCount();
    int y = 0;
    for (Pos row = first; row < rows && y < height; ++row, y += lineHeight)
        PaintRowText(p, row, y);
    DrawGlyphs(p);
}
