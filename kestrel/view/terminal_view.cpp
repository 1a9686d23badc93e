#include "terminal_view.h"

CTerminalView::CTerminalView(QWidget* parent) : TextPane(parent) {}

CTerminalView::~CTerminalView() = default;
