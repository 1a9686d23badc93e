// SPDX-License-Identifier: MIT
// The port list: an entry whose port has a device present says what the port leads to
// ("COM33: ttyUSB0 FT232R USB UART"), every entry's tooltip names the device that COMn resolves
// to and whether it is there now. Both are looked up again each time the list opens, since
// adapters come and go; the entries keep their order and item data. The port that was refused
// last says why in its tooltip too.
#pragma once

#include <QComboBox>
#include <QString>

#include <string>
#include <vector>

namespace portinfo {
struct PortDescription;
}

// What a port leads to, as its entry shows it: the device's name under /dev and, for a USB
// adapter, its product ("ttyUSB0 FT232R USB UART"); "host:port (RFC 2217)" for a port on
// another machine; empty when no device is there.
std::string PortLeadsTo(const portinfo::PortDescription& description);
// "COM33:" alone, or followed by a blank and what the port leads to.
QString PortEntryText(unsigned port, const std::string& leadsTo);
// The device as the status line names it: the device path with links resolved, the target of
// the user's link when its device is missing, the URL of a network port, or empty when the
// port has no mapping.
std::string PortDevicePath(const portinfo::PortDescription& description);

// Why going on line with COMn failed, in words, from the errno that ttyline left: "COM3 could
// not be opened: permission denied: you must be in the group 'dialout' ...". Empty for 0.
QString RefusalText(unsigned port, int err);

class CPortComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit CPortComboBox(QWidget* pParent = nullptr);

    // Every entry's text and tooltip, and the list's own tooltip for the port it shows.
    void RefreshEntries();
    // The tooltip of the shown port only: cheap enough for every refresh of the panel.
    void RefreshCurrentTooltip();
    // The ports that had a device present at the last RefreshEntries, in list order.
    const std::vector<unsigned>& PresentPorts() const { return m_present; }
    // The port the last attempt to go on line refused, and its errno (0: none refused).
    void SetRefusal(unsigned port, int err);

    void showPopup() override;

protected:
    // The closed list shows as much of a long entry as fits, ending in an ellipsis.
    void paintEvent(QPaintEvent* event) override;

private:
    QString Tooltip(const portinfo::PortDescription& description) const;

    std::vector<unsigned> m_present;
    unsigned m_refusedPort = 0;
    int m_refusal = 0;
};
