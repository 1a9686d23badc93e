// SPDX-License-Identifier: MIT
// The About box, template 100.
#include "about_dlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "about_config.h"
#include "dialog_units.h"
#include "link_label.h"
#include "link_target.h"

namespace {

// Icon 128 of the program, from the resources that the program links in.
QIcon ProgramIcon() {
    // The four sizes go into one icon, size 32 from ":/kestrel/icons/kestrel-32.png" for instance,
    // so the title bar and the label below can each draw on the size that suits them.
    QIcon icon;
    for (const int nSize : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/kestrel/icons/kestrel-%1.png").arg(nSize),
                     QSize(nSize, nSize));
    return icon;
}

}  // namespace

// Each control is created with the dialog as its parent, so Qt deletes them together with it. No
// layout is installed: positions are fixed, which is why the size is fixed too.
CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(QStringLiteral("About Kestrel"));
    const DialogUnits units(this);
    setFixedSize(units.Size(235, 81));

    const QIcon icon = ProgramIcon();
    setWindowIcon(icon);
    auto* pIcon = new QLabel(this);
    PlaceControl(pIcon, units, 0, 11, 23, 20, 20);
    // The icon keeps its own 32 pixels, as an icon control shows it.
    pIcon->resize(pIcon->size().expandedTo(QSize(32, 32)));
    pIcon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The device pixel ratio keeps the icon sharp on dense screens: at ratio 2 the 32 by 32 area
    // is backed by 64 by 64 pixels.
    pIcon->setPixmap(icon.pixmap(QSize(32, 32), devicePixelRatioF()));
    pIcon->setObjectName(QStringLiteral("icon"));

    PlaceControl(
        StaticText(this, QStringLiteral("Kestrel Version ") + QString::fromUtf8(kKestrelVersion)),
        units, 0, 40, 10, 132, 8);
    PlaceControl(StaticText(this, QString::fromUtf8(kMakerNotice)), units, 0, 40, 28, 188, 8);
    auto* pOk = new QPushButton(QStringLiteral("OK"), this);
    PlaceControl(pOk, units, 1, 178, 7, 50, 14);
    pOk->setDefault(true);
    connect(pOk, &QPushButton::clicked, this, &QDialog::accept);

    m_webLink = new CLinkLabel(this);
    m_webLink->setText(QStringLiteral("web"));
    PlaceControl(m_webLink, units, 1033, 40, 46, 188, 8);
    m_mailLink = new CLinkLabel(this);
    m_mailLink->setText(QStringLiteral("mail"));
    PlaceControl(m_mailLink, units, 1034, 40, 64, 188, 8);
    // Must come last, because it uses both link pointers, which hold no valid value until the
    // lines above set them.
    OnInitDialog();
}

// Replaces the placeholder texts "web" and "mail" and gives each link its target, separate from
// the text shown.
void CAboutDlg::OnInitDialog() {
    m_webLink->SetTarget(MakerWebAddress());
    m_webLink->setText(QStringLiteral("Website: ") + QString::fromUtf8(kMakerWebHost));
    m_mailLink->SetTarget(MakerMailLink());
    m_mailLink->setText(QStringLiteral("Email: ") + QString::fromUtf8(kMakerMail));
}
