// SPDX-License-Identifier: MIT
#include "dcb_compose.h"

#include <cstring>

// Fills a zeroed DCB from the line settings and gives access to its bit fields as one word. The
// codes are cut to 8 bits before they are compared, so a flow code of 257 counts as 1, software
// flow.
DCB ComposeDcb(uint32_t dwBaudRate, int32_t nFlowControl, int32_t nParity, int32_t nByteSize,
               int32_t nStopBits) {
    const auto flow = static_cast<uint8_t>(nFlowControl);
    const bool software = flow == IO_FLOW_SOFTWARE;
    const bool hardware = flow == IO_FLOW_HARDWARE;
    const auto parity = static_cast<uint8_t>(nParity);

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = dwBaudRate;
    dcb.fBinary = 1;
    dcb.fParity = parity != 0 ? 1 : 0;
    dcb.fOutxCtsFlow = hardware ? 1 : 0;
    dcb.fDtrControl = hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fTXContinueOnXoff = software ? 0 : 1;
    dcb.fOutX = software ? 1 : 0;
    dcb.fInX = software ? 1 : 0;
    dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = static_cast<uint8_t>(nByteSize);
    dcb.Parity = parity;
    dcb.StopBits = static_cast<uint8_t>(nStopBits);
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

uint32_t DcbFlags(const DCB& dcb) {
    uint32_t flags;
    // The bit fields start at byte 8, behind two 32-bit members, and have no address of their own,
    // so the raw bytes are copied. Software flow without parity gives 0x1311.
    std::memcpy(&flags, reinterpret_cast<const unsigned char*>(&dcb) + 8, sizeof flags);
    return flags;
}
