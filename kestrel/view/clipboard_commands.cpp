// Temporary bodies until the clipboard and page commands land.
#include "terminal_view.h"

void CTerminalView::CopyToClipboard() {}
std::shared_ptr<CPasteThread> CTerminalView::StartPaste() { return nullptr; }
void CTerminalView::EraseAll() {}
void CTerminalView::FormFeed() {}
void CTerminalView::InsertDivider() {}
