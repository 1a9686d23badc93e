// SPDX-License-Identifier: MIT
// CAboutDlg: the About box, template 100: the program's name and version, the maker's notice,
// the program icon, and links to the maker's web site and mail address.
#pragma once

#include <QDialog>

class CLinkLabel;

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* pParent = nullptr);

    CLinkLabel* m_mailLink;
    CLinkLabel* m_webLink;

private:
    void OnInitDialog();
};
