// SPDX-License-Identifier: MIT
#include "window_size.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>

namespace {
constexpr double kPointStep = 0.5;
const QString kWidthKey = QStringLiteral("MainWindow/width");
const QString kHeightKey = QStringLiteral("MainWindow/height");
const QString kMaximizedKey = QStringLiteral("MainWindow/maximized");
}  // namespace

// Tries sizes downwards from pointSize and calls sizeAt once for each, so the first that fits is
// the largest on the half-point grid counted from pointSize.
double FittingPointSize(double pointSize, const std::function<QSize(double)>& sizeAt,
                        QSize available) {
    auto fits = [&](double size) {
        const QSize s = sizeAt(size);
        return s.width() <= available.width() && s.height() <= available.height();
    };
    double size = pointSize;
    // The next step is tested before it is taken: from 10.2 the last size tried is 5.2, since 4.7
    // would be under the limit, and 5.2 is returned even if it does not fit.
    while (!fits(size) && size - kPointStep >= kSmallestPointSize)
        size -= kPointStep;
    return size;
}

QSize StartSize(const WindowPlacement& remembered, QSize minimum, QSize available) {
    if (!remembered.size.isValid())
        return minimum;
    // Raised per dimension, so the minimum wins over a small screen: minimum 800x600, available
    // 1024x560 and remembered 1200x500 give 1024x600.
    const QSize largest = available.expandedTo(minimum);
    return remembered.size.expandedTo(minimum).boundedTo(largest);
}

QString WindowPlacementFile() {
    // Qt follows XDG_CONFIG_HOME here, and ignores it when it is not an absolute path.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/kestrel/window.conf");
}

WindowPlacement LoadWindowPlacement(const QString& file) {
    WindowPlacement placement;
    if (!QFileInfo::exists(file))
        return placement;
    const QSettings settings(file, QSettings::IniFormat);
    bool okWidth = false, okHeight = false;
    const int width = settings.value(kWidthKey).toInt(&okWidth);
    const int height = settings.value(kHeightKey).toInt(&okHeight);
    // QSize counts 0 as valid, so zero is refused here; one bad value discards both.
    if (okWidth && okHeight && width > 0 && height > 0)
        placement.size = QSize(width, height);
    // Read even when the size was refused, so a placement can be maximised with an invalid size.
    placement.maximized = settings.value(kMaximizedKey).toBool();
    return placement;
}

bool StoreWindowPlacement(const QString& file, const WindowPlacement& placement) {
    if (!placement.size.isValid() || !QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(kWidthKey, placement.size.width());
    settings.setValue(kHeightKey, placement.size.height());
    settings.setValue(kMaximizedKey, placement.maximized);
    // setValue only changes memory; syncing now lets status() report a failed write.
    settings.sync();
    return settings.status() == QSettings::NoError;
}
