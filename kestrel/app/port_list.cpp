#include "port_list.h"

#include "port_info.h"

namespace {
QString Tooltip(unsigned port) {
    return QString::fromStdString(portinfo::PortSummary(portinfo::DescribePort(port)));
}
}  // namespace

CPortComboBox::CPortComboBox(QWidget* pParent) : QComboBox(pParent) {}

void CPortComboBox::RefreshTooltips() {
    for (int i = 0; i < count(); ++i)
        setItemData(i, Tooltip(itemData(i).toUInt()), Qt::ToolTipRole);
    RefreshCurrentTooltip();
}

void CPortComboBox::RefreshCurrentTooltip() {
    setToolTip(currentIndex() < 0 ? QString() : Tooltip(currentData().toUInt()));
}

void CPortComboBox::showPopup() {
    RefreshTooltips();
    QComboBox::showPopup();
}
