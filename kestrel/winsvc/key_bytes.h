// SPDX-License-Identifier: MIT
// What a key press sends: the bytes the terminal's WM_CHAR would carry for it.
#pragma once

#include <QString>
#include <Qt>

#include <string>

// Return and Enter 13, Backspace 8, Escape 27, Tab and Backtab 9, Ctrl+letter 1 to 26, any other
// text as its UTF-8 bytes. Alt combinations are not characters (they belong to the window's
// mnemonics) and keys without text send nothing: both give an empty result.
std::string KeyToBytes(int key, Qt::KeyboardModifiers modifiers, const QString& text);
