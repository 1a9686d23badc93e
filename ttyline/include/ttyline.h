// SPDX-License-Identifier: MIT
/*
 * ttyline: one serial port for one process, driven through fourteen IO_ calls.
 *
 * The library opens a port with a device-control block (DCB), runs a reader and a writer
 * thread from each open to the next close, carries out one read and one write request at a
 * time, and reports each finished request through a callback that runs on the engine thread.
 *
 * Integer arguments and results are 32 bits wide. A flag is zero or non-zero. Results are 1 for
 * success and 0 for failure; the three waits return -1 when no port is open. No error texts,
 * no exceptions, and nothing is logged.
 *
 * Who may call what
 * -----------------
 * Any thread may call any export, with these limits for callbacks:
 *
 *  - A callback runs on an engine thread (the reader for reads, the writer for writes), while
 *    that engine holds the library's one lock and while its request still counts as in
 *    progress.
 *  - A callback MAY call IO_GetInputLength, IO_GetInputBuffer, IO_ClearCommError and
 *    IO_Offline(0), and may hand further work to another thread (post a message, signal a
 *    condition).
 *  - A callback MUST NOT issue a request (IO_Read, IO_Write, IO_Writen), wait for one
 *    (IO_WaitFor..., IO_SlowSend) or call IO_Offline(1): each of these can end up waiting for
 *    the thread, or the lock, that the callback itself holds.
 *  - An open called from an engine thread reopens in place: the handle is closed and opened
 *    again with the new settings while both engines keep running.
 *
 * Several threads may issue requests of one direction at once: each request waits its turn, in
 * the order the calls came, and is carried out whole, one after the other. A call with bWait
 * returns once its own request has completed. With several reading threads, take a read's
 * bytes in its callback: the input buffer holds them only until the next IO_Read of any thread.
 *
 * Calling order: open (IO_OnlineDCB, IO_Online or IO_ReOnlineDCB); then any number of read and
 * write requests, at most one in progress per direction (a new request first waits until the
 * previous one of its direction has completed); then IO_Offline. An open while on line first
 * takes the port off line. A request made while no port is open, or after IO_Offline(0) has
 * told the engines to stop, does nothing and calls no callback.
 *
 * Ports: port n opens the device named COMn; only the low 8 bits of the number count, so 257
 * opens COM1. How COMn maps to a device path is described in the README (TTYLINE_COMn, the
 * ports directory, the built-in ranges); `ttyline-ports` lists the mapping.
 */
#ifndef TTYLINE_H
#define TTYLINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(TTYLINE_BUILDING)
#define TTYLINE_API __attribute__((visibility("default")))
#else
#define TTYLINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Device-control block: 28 bytes in the Win32 layout, little-endian on every supported
 * machine. The flags word holds the bit fields from fBinary (bit 0) upwards. */
typedef struct DCB {
    uint32_t DCBlength; /* 28 */
    uint32_t BaudRate;
    unsigned int fBinary : 1;
    unsigned int fParity : 1;
    unsigned int fOutxCtsFlow : 1;
    unsigned int fOutxDsrFlow : 1;
    unsigned int fDtrControl : 2;
    unsigned int fDsrSensitivity : 1;
    unsigned int fTXContinueOnXoff : 1;
    unsigned int fOutX : 1;
    unsigned int fInX : 1;
    unsigned int fErrorChar : 1;
    unsigned int fNull : 1;
    unsigned int fRtsControl : 2;
    unsigned int fAbortOnError : 1;
    unsigned int fDummy2 : 17;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
} DCB;

/* Line status reported by IO_ClearCommError: 12 bytes. */
typedef struct COMSTAT {
    unsigned int fCtsHold : 1;
    unsigned int fDsrHold : 1;
    unsigned int fRlsdHold : 1;
    unsigned int fXoffHold : 1;
    unsigned int fXoffSent : 1;
    unsigned int fEof : 1;
    unsigned int fTxim : 1;
    unsigned int fReserved : 25;
    uint32_t cbInQue;  /* bytes received and not yet read */
    uint32_t cbOutQue; /* bytes written and not yet sent */
} COMSTAT;

#ifdef __cplusplus
static_assert(sizeof(DCB) == 28, "DCB must keep the 28-byte layout");
static_assert(offsetof(DCB, DCBlength) == 0 && offsetof(DCB, BaudRate) == 4, "DCB layout");
static_assert(offsetof(DCB, wReserved) == 12 && offsetof(DCB, XonLim) == 14, "DCB layout");
static_assert(offsetof(DCB, XoffLim) == 16 && offsetof(DCB, ByteSize) == 18, "DCB layout");
static_assert(offsetof(DCB, Parity) == 19 && offsetof(DCB, StopBits) == 20, "DCB layout");
static_assert(offsetof(DCB, XonChar) == 21 && offsetof(DCB, XoffChar) == 22, "DCB layout");
static_assert(offsetof(DCB, ErrorChar) == 23 && offsetof(DCB, EofChar) == 24, "DCB layout");
static_assert(offsetof(DCB, EvtChar) == 25 && offsetof(DCB, wReserved1) == 26, "DCB layout");
static_assert(sizeof(COMSTAT) == 12 && offsetof(COMSTAT, cbInQue) == 4, "COMSTAT layout");
static_assert(offsetof(COMSTAT, cbOutQue) == 8, "COMSTAT layout");
#else
_Static_assert(sizeof(DCB) == 28, "DCB must keep the 28-byte layout");
_Static_assert(offsetof(DCB, XoffLim) == 16 && offsetof(DCB, wReserved1) == 26, "DCB layout");
_Static_assert(sizeof(COMSTAT) == 12, "COMSTAT layout");
#endif

/* Line-error bits of the mask that IO_ClearCommError reports. */
#define CE_RXOVER 0x0001u   /* input buffer overrun */
#define CE_OVERRUN 0x0002u  /* character lost by the hardware */
#define CE_RXPARITY 0x0004u /* parity error */
#define CE_FRAME 0x0008u    /* framing error */
#define CE_BREAK 0x0010u    /* break received */
#define CE_IOE 0x0400u      /* I/O error: the device has gone */

/* Flow-control codes of IO_Online; any other value means none. */
#define IO_FLOW_NONE 0
#define IO_FLOW_SOFTWARE 1 /* XON/XOFF */
#define IO_FLOW_HARDWARE 2 /* RTS/CTS with DTR handshake */

/* fDtrControl and fRtsControl values. */
#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

/* Parity and stop-bit codes of the DCB. */
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

/* Completion callback: receives the request's user value unchanged; its result is ignored.
 * It runs on an engine thread: see "Who may call what" above. */
typedef int32_t (*IO_CALLBACK)(uint32_t dwUser);

/* Opens port nPort with a copy of *lpDCB and the given queue sizes. 1 on line, 0 failed. */
TTYLINE_API int32_t IO_OnlineDCB(int32_t nPort, const DCB* lpDCB, uint32_t dwInQueue,
                                 uint32_t dwOutQueue);
/* Composes a DCB from six line settings (flow code, DCB parity and stop-bit codes, data bits)
 * and opens as IO_OnlineDCB does. */
TTYLINE_API int32_t IO_Online(int32_t nPort, uint32_t dwBaudRate, int32_t nFlowControl,
                              int32_t nParity, int32_t nByteSize, int32_t nStopBits,
                              uint32_t dwInQueue, uint32_t dwOutQueue);
/* Opens again with the port, DCB and queue sizes of the last open request. */
TTYLINE_API int32_t IO_ReOnlineDCB(void);
/* Tells both engines to stop. With bWait, waits until they have ended. Returns 1 when both have
 * ended and the port is closed, else 0 (the port stays open; a later call finishes the work). */
TTYLINE_API int32_t IO_Offline(int32_t bWait);

/* Read request: nCount bytes within dwTimeout ms into the input buffer, then pfnCallback(dwUser)
 * on the reader thread, also when nothing arrived. With bWait, returns after the callback has
 * returned. Returns 0. A count of 0 or less reads nothing and calls nothing. The memory the read
 * holds follows the bytes that arrive, not the count. In polled mode (TTYLINE_IOMODE=polled) a
 * read is all or nothing: it completes with nCount bytes as soon as they have arrived, or empty
 * after its time-out, the bytes staying queued. */
TTYLINE_API int32_t IO_Read(int32_t nCount, uint32_t dwTimeout, int32_t bWait,
                            IO_CALLBACK pfnCallback, uint32_t dwUser);
/* The bytes of the last completed read, valid from its callback on until the next IO_Read.
 * The buffer keeps one zero byte after its data. */
TTYLINE_API int32_t IO_GetInputLength(void);
TTYLINE_API const uint8_t* IO_GetInputBuffer(void);
/* Reports and clears the line-error mask and fills *lpStat; cbInQue counts the bytes received and
 * not yet read, and grows as bytes arrive when asked again. Non-zero on success; 0 when no port
 * is open or the device has gone. */
TTYLINE_API int32_t IO_ClearCommError(uint32_t* lpErrors, COMSTAT* lpStat);

/* Write requests: the bytes are copied before the call returns. IO_Write sends the text up to
 * its terminating zero; IO_Writen sends exactly nCount bytes, zeros included. dwTimeout bounds
 * the whole write (normal sending) or, divided by the count plus 50 ms, each byte (slow sending).
 * With bWait, returns after the callback has returned. Bytes the device has not taken when the
 * time is out are dropped; the callback finds in errno, on its thread, 0 when every byte was
 * taken, ETIMEDOUT when the time ran out first, EIO when the device failed or has gone, and
 * ECANCELED when IO_Offline (or an open) closed the line meanwhile: a write that waits for a line
 * holding its output back does not hold up the close. */
TTYLINE_API void IO_Write(const char* lpszText, uint32_t dwTimeout, int32_t bWait,
                          IO_CALLBACK pfnCallback, uint32_t dwUser);
TTYLINE_API void IO_Writen(const void* lpData, int32_t nCount, uint32_t dwTimeout, int32_t bWait,
                           IO_CALLBACK pfnCallback, uint32_t dwUser);
/* Selects slow sending (one byte per operation) for the requests that follow, after waiting for
 * both directions to be idle. Returns bSlow. */
TTYLINE_API int32_t IO_SlowSend(int32_t bSlow);

/* Wait until no read, no write, or neither is in progress. -1 at once when no port is open. */
TTYLINE_API int32_t IO_WaitForReadCompletion(void);
TTYLINE_API int32_t IO_WaitForWriteCompletion(void);
TTYLINE_API int32_t IO_WaitForCompletion(void);

#ifdef __cplusplus
}
#endif

#endif /* TTYLINE_H */
