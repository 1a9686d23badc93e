// SPDX-License-Identifier: MIT
#include "dcb_bytes.h"

#include <cstring>

#include "dcb_compose.h"

// Converts a DCB to and from 28 bytes by walking its fields in one fixed order, least significant
// byte first. Both directions advance a running index by each field's width, so the put and get
// sequences must keep the same order and widths, which add up to exactly 28. The bit fields travel
// as one 32-bit word between BaudRate and wReserved.
std::array<uint8_t, 28> DcbBytes(const DCB& dcb) {
    std::array<uint8_t, 28> out{};
    size_t at = 0;
    // Byte i takes bits 8*i to 8*i+7: a BaudRate of 9600 (0x2580) goes out as 80 25 00 00.
    auto put = [&](uint32_t value, int width) {
        for (int i = 0; i < width; ++i)
            out[at++] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(dcb.DCBlength, 4);
    put(dcb.BaudRate, 4);
    put(DcbFlags(dcb), 4);
    put(dcb.wReserved, 2);
    put(dcb.XonLim, 2);
    put(dcb.XoffLim, 2);
    put(dcb.ByteSize, 1);
    put(dcb.Parity, 1);
    put(dcb.StopBits, 1);
    put(static_cast<uint8_t>(dcb.XonChar), 1);
    put(static_cast<uint8_t>(dcb.XoffChar), 1);
    put(static_cast<uint8_t>(dcb.ErrorChar), 1);
    put(static_cast<uint8_t>(dcb.EofChar), 1);
    put(static_cast<uint8_t>(dcb.EvtChar), 1);
    put(dcb.wReserved1, 2);
    return out;
}

DCB DcbFromBytes(const std::array<uint8_t, 28>& bytes) {
    size_t at = 0;
    // Widening each byte to 32 bits before the shift keeps the top byte of a 4-byte field out of a
    // signed int's sign bit.
    auto get = [&](int width) {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= uint32_t{bytes[at++]} << (8 * i);
        return value;
    };
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = get(4);
    dcb.BaudRate = get(4);
    // The word of bit fields, where DcbFlags takes it from.
    const uint32_t flags = get(4);
    std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + 8, &flags, sizeof flags);
    dcb.wReserved = static_cast<uint16_t>(get(2));
    dcb.XonLim = static_cast<uint16_t>(get(2));
    dcb.XoffLim = static_cast<uint16_t>(get(2));
    dcb.ByteSize = static_cast<uint8_t>(get(1));
    dcb.Parity = static_cast<uint8_t>(get(1));
    dcb.StopBits = static_cast<uint8_t>(get(1));
    dcb.XonChar = static_cast<char>(get(1));
    dcb.XoffChar = static_cast<char>(get(1));
    dcb.ErrorChar = static_cast<char>(get(1));
    dcb.EofChar = static_cast<char>(get(1));
    dcb.EvtChar = static_cast<char>(get(1));
    dcb.wReserved1 = static_cast<uint16_t>(get(2));
    return dcb;
}
