// SPDX-License-Identifier: MIT
#include "port_list.h"

#include <QAbstractItemView>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "port_info.h"

// Turns port descriptions into entry texts, tooltips and refusal messages, and keeps the port list
// up to date with them. Opening the list runs RefreshEntries, which describes the port of each
// item anew, rewrites text and tooltip in place and rebuilds the list of present ports. A refusal
// is only stored by SetRefusal and shows once a tooltip is built again, so a refresh has to follow
// it.
std::string PortLeadsTo(const portinfo::PortDescription& d) {
    if (d.presence == portinfo::Presence::Network) {
        std::string host, port;
        if (ttyline::ParseNetworkPort(d.mapping.path, &host, &port))
            return host + ":" + port + " (RFC 2217)";
        return d.mapping.path;
    }
    if (d.presence != portinfo::Presence::Present)
        return {};
    std::string name = d.realPath;
    // A search from position 0 backwards can only match at the start, so "/dev/ttyUSB0" becomes
    // "ttyUSB0" and a path elsewhere stays whole.
    if (name.rfind("/dev/", 0) == 0)
        name.erase(0, 5);
    if (d.usb && !d.usb->product.empty())
        name += " " + d.usb->product;
    return name;
}

QString PortEntryText(unsigned port, const std::string& leadsTo) {
    QString text = QStringLiteral("COM%1:").arg(port);
    if (!leadsTo.empty())
        text += QLatin1Char(' ') + QString::fromStdString(leadsTo);
    return text;
}

std::string PortDevicePath(const portinfo::PortDescription& d) {
    if (d.mapping.source == ttyline::PortSource::None)
        return {};
    if (!d.realPath.empty())
        return d.realPath;
    // Reached only without a resolved path; the mapped path below is the last resort.
    if (d.mapping.source == ttyline::PortSource::Directory && !d.linkTarget.empty())
        return d.linkTarget;
    return d.mapping.path;
}

QString RefusalText(unsigned port, int err) {
    if (err == 0)
        return {};
    const portinfo::PortDescription description = portinfo::DescribePort(port);
    return QStringLiteral("COM%1 could not be opened: %2")
        .arg(port)
        .arg(QString::fromStdString(portinfo::RefusalReason(description, err)));
}

CPortComboBox::CPortComboBox(QWidget* pParent) : QComboBox(pParent) {}

QString CPortComboBox::Tooltip(const portinfo::PortDescription& description) const {
    QString text = QString::fromStdString(portinfo::PortSummary(description));
    // The port is compared too, so the reason does not appear on other entries.
    if (m_refusal != 0 && description.port == m_refusedPort)
        text += QLatin1Char('\n') + RefusalText(description.port, m_refusal);
    return text;
}

// One refusal is held at a time: a later one replaces it, and an err of 0 withdraws it whatever
// the port.
void CPortComboBox::SetRefusal(unsigned port, int err) {
    m_refusedPort = port;
    m_refusal = err;
}

void CPortComboBox::RefreshEntries() {
    // Rebuilt from nothing, or unplugged ports would stay in it and the others would be added
    // twice.
    m_present.clear();
    for (int i = 0; i < count(); ++i) {
        const unsigned port = itemData(i).toUInt();
        const portinfo::PortDescription description = portinfo::DescribePort(port);
        if (description.presence == portinfo::Presence::Present)
            m_present.push_back(port);
        const QString text = PortEntryText(port, PortLeadsTo(description));
        if (itemText(i) != text)
            setItemText(i, text);
        setItemData(i, Tooltip(description), Qt::ToolTipRole);
    }
    RefreshCurrentTooltip();
}

void CPortComboBox::RefreshCurrentTooltip() {
    // Without a selection the item data would read as port 0, so the tooltip is emptied instead.
    setToolTip(currentIndex() < 0 ? QString()
                                  : Tooltip(portinfo::DescribePort(currentData().toUInt())));
}

void CPortComboBox::showPopup() {
    // The texts must be renewed before the width is measured, since the size hint depends on them.
    RefreshEntries();
    // Wide enough for the longest entry, however narrow the closed list is.
    QAbstractItemView* list = view();
    list->setMinimumWidth(list->sizeHintForColumn(0) +
                          list->verticalScrollBar()->sizeHint().width() + 2 * list->frameWidth());
    QComboBox::showPopup();
}

void CPortComboBox::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    p.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect text =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Only the style option's copy is shortened; the item keeps its whole text for the opened
    // list.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, text.width());
    p.drawControl(QStyle::CE_ComboBoxLabel, option);
}
