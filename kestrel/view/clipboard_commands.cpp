// SPDX-License-Identifier: MIT
// Copy, Paste and the page commands.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>

#include "clipboard_text.h"
#include "paste_thread.h"
#include "terminal_view.h"

void CTerminalView::CopyToClipboard() {
    Copy();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    const std::string text = UniformLineBreaks(GetSelText());
    // Only the plain text is replaced; the formats the pane's own copy put there stay.
    auto* mime = new QMimeData;
    if (const QMimeData* old = clipboard->mimeData()) {
        for (const QString& format : old->formats())
            if (!format.startsWith(QLatin1String("text/plain")))
                mime->setData(format, old->data(format));
    }
    mime->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    clipboard->setMimeData(mime);
}

std::shared_ptr<CPasteThread> CTerminalView::StartPaste() {
    std::string bytes;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        const QByteArray utf8 = clipboard->text().toUtf8();
        bytes.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    }
    // The clipboard's text ends at its first zero byte.
    bytes.resize(std::min(bytes.size(), bytes.find('\0')));

    return StartStream(CPasteThread::SourceOf(std::move(bytes)));
}

std::shared_ptr<CPasteThread> CTerminalView::StartStream(
    std::function<size_t(uint8_t*, size_t)> source) {
    // A paste still running goes first: two pastes sent side by side would interleave byte by
    // byte on the line. The earlier one is kept until it has ended.
    std::shared_ptr<CPasteThread> previous;
    if (m_hPasteThread && m_hPasteThread->IsRunning())
        previous = m_hPasteThread;
    if (m_hPasteThread)
        m_earlierPastes.push_back(std::move(m_hPasteThread));
    std::erase_if(m_earlierPastes,
                  [](const std::shared_ptr<CPasteThread>& t) { return !t->IsRunning(); });
    m_hPasteThread =
        std::make_shared<CPasteThread>(m_hWnd, m_writer, std::move(source), std::move(previous));
    return m_hPasteThread;
}

void CTerminalView::EraseAll() {
    RenderByte(10);
    SetSel(0, -1);
    ReplaceSel({});
    setFocus();
    m_nTextEnd = 0;
}

void CTerminalView::FormFeed() {
    const uint8_t mode = m_nDisplayMode;
    m_nDisplayMode = MODE_CHARACTERS_ONLY;
    for (int i = 0; i < 31; ++i)
        RenderByte(10);
    setFocus();
    m_nDisplayMode = mode;
}

void CTerminalView::InsertDivider() {
    const uint8_t mode = m_nDisplayMode;
    m_nDisplayMode = MODE_CHARACTERS_ONLY;
    RenderByte(10);
    for (int i = 0; i < 80; ++i)
        RenderByte('=');
    RenderByte(10);
    setFocus();
    m_nDisplayMode = mode;
}
