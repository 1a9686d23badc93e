// SPDX-License-Identifier: MIT
// The status line: what the window shows under the pane of the port, its device, the line
// settings, the state and the byte counts, and the hint of another port with a device.
#include <QFileInfo>

#include "capture_writer.h"
#include "port_info.h"
#include "port_list.h"
#include "status_label.h"
#include "terminal_dlg.h"
#include "terminal_view.h"

LineStatus CTerminalDlg::CurrentLineStatus() const {
    const CTerminalView& view = *m_terminal;
    LineStatus status;
    status.port = view.m_nPortNumber;
    status.device = m_strDevice;
    status.baudRate = view.m_portDcb.BaudRate;
    status.byteSize = view.m_portDcb.ByteSize;
    status.parity = view.m_portDcb.Parity;
    status.stopBits = view.m_portDcb.StopBits;
    status.flowControl = view.GetFlowControl();
    // A device missing when the port was opened is waited for as a lost one is.
    if (view.IsLineLost()) {
        status.state = LineState::Lost;
    } else if (view.m_bOnLine) {
        status.state = LineState::OnLine;
    } else if (view.m_nOpenError != 0) {
        status.state = LineState::Refused;
    }
    status.reason = m_strRefusal;
    status.received = view.m_nBytesReceived;
    status.sent = view.m_nBytesSent;
    if (m_capture) {
        status.captureFile = QFileInfo(QString::fromLocal8Bit(m_capture->Path().c_str()))
                                 .absoluteFilePath()
                                 .toStdString();
        status.captureLog = m_capture->Form() == CaptureForm::Log;
    }
    // Only until the user has chosen a port or the default one has come on line.
    if (m_nOtherPresentPort != 0 && view.m_nPortNumber == 1 && !view.m_bOnLine) {
        status.otherPresentPort = m_nOtherPresentPort;
        status.otherPresentDevice = m_strOtherPresentDevice;
    }
    return status;
}

void CTerminalDlg::UpdateStatusLine() {
    m_statusLine->SetText(QString::fromStdString(StatusLineText(CurrentLineStatus())));
    m_statusAge.restart();
    m_statusTimer.start(m_bChainSinceStatus ? kStatusPeriod + kStatusChainGrace : kStatusPeriod);
    m_bChainSinceStatus = false;
}

void CTerminalDlg::OnChainMessage() {
    m_bChainSinceStatus = true;
    if (m_statusAge.elapsed() >= kStatusPeriod)
        UpdateStatusLine();
}

void CTerminalDlg::UpdatePortDevice() {
    const portinfo::PortDescription description = portinfo::DescribePort(m_terminal->m_nPortNumber);
    m_strDevice = PortDevicePath(description);
    // The words of the port's tooltip, looked up once after the open rather than each time the
    // status line is drawn.
    const int err = m_terminal->m_nOpenError;
    m_strRefusal = err == 0 ? std::string() : portinfo::RefusalReason(description, err);
}

void CTerminalDlg::FindOtherPresentPort() {
    // The default port is COM1 and stays so; the user is only told where a device is.
    const std::vector<unsigned>& present = m_cboPort->PresentPorts();
    const bool defaultPresent = !present.empty() && present.front() == 1;
    if (defaultPresent || present.size() != 1)
        return;
    m_nOtherPresentPort = present.front();
    m_strOtherPresentDevice = PortLeadsTo(portinfo::DescribePort(m_nOtherPresentPort));
}
