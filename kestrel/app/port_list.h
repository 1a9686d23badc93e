// The port list: each entry's tooltip names the device that COMn resolves to and whether it is
// there now, looked up again each time the list opens, since adapters come and go.
#pragma once

#include <QComboBox>

class CPortComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit CPortComboBox(QWidget* pParent = nullptr);

    // Every entry's tooltip, and the list's own for the port it shows.
    void RefreshTooltips();
    // The tooltip of the shown port only: cheap enough for every refresh of the panel.
    void RefreshCurrentTooltip();

    void showPopup() override;
};
