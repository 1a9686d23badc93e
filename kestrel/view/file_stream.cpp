// SPDX-License-Identifier: MIT
#include "file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::shared_ptr<CFileStream> CFileStream::Open(const std::string& path, int* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat st {};
    const uint64_t size =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    // The file is read once, front to back.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *error = 0;
    return std::shared_ptr<CFileStream>(new CFileStream(fd, size));
}

CFileStream::~CFileStream() {
    close(m_fd);
}

std::function<size_t(uint8_t*, size_t)> CFileStream::Source() {
    // The source keeps the file open for as long as the paste thread holds it.
    return [self = shared_from_this()](uint8_t* buf, size_t max) { return self->Read(buf, max); };
}

size_t CFileStream::Read(uint8_t* buf, size_t max) {
    if (m_error.load(std::memory_order_relaxed) != 0)
        return 0;
    for (;;) {
        const ssize_t n = read(m_fd, buf, max);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        m_error.store(errno, std::memory_order_release);
        return 0;
    }
}
