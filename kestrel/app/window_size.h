// SPDX-License-Identifier: MIT
// The main window's size: the template's size is the default and the smallest, the window
// fits the screen's available area at start-up, and the size the user gave it is remembered
// between runs in $XDG_CONFIG_HOME/kestrel/ (never in settings files).
#pragma once

#include <QSize>
#include <QString>

#include <functional>

// What the window manager's frame around the window takes at most: the window is fitted into
// the available area less this.
inline constexpr QSize kFrameAllowance{16, 48};

// The largest point size, no larger than pointSize, at which sizeAt(point size) fits within
// available; pointSize when it fits already. Steps of half a point, and never below
// kSmallestPointSize, where the window is too large for any legible font.
inline constexpr double kSmallestPointSize = 5.0;
double FittingPointSize(double pointSize, const std::function<QSize(double)>& sizeAt,
                        QSize available);

// A size the window remembers, and whether it was maximised.
struct WindowPlacement {
    QSize size;  // invalid when nothing was remembered
    bool maximized = false;
};

// The size to start with: the remembered one, no smaller than the minimum and no larger than
// the available area (but never below the minimum); the minimum when nothing was remembered.
QSize StartSize(const WindowPlacement& remembered, QSize minimum, QSize available);

// $XDG_CONFIG_HOME/kestrel/window.conf, or ~/.config/kestrel/window.conf.
QString WindowPlacementFile();
// An absent or unreadable file gives an invalid size.
WindowPlacement LoadWindowPlacement(const QString& file);
// False when the file could not be written; the window then simply starts at its default.
bool StoreWindowPlacement(const QString& file, const WindowPlacement& placement);
