// SPDX-License-Identifier: MIT
// A file sent through the paste's path (File > Send File...): read a chunk at a time as the
// paste thread asks for bytes, never whole, so a file of any size costs the same memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CFileStream : public std::enable_shared_from_this<CFileStream> {
public:
    // Null, with errno in *error, when the file cannot be opened for reading.
    static std::shared_ptr<CFileStream> Open(const std::string& path, int* error);
    ~CFileStream();
    CFileStream(const CFileStream&) = delete;
    CFileStream& operator=(const CFileStream&) = delete;

    // The file's size when it is a regular file, else 0 (a device, a pipe).
    uint64_t Size() const { return m_size; }
    // The source a paste thread pulls from (that thread only); it ends at the file's end or at
    // a read that fails.
    std::function<size_t(uint8_t* buf, size_t max)> Source();
    // 0, or the errno of the read that ended the stream early (any thread).
    int Error() const { return m_error.load(std::memory_order_acquire); }

private:
    CFileStream(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    size_t Read(uint8_t* buf, size_t max);

    const int m_fd;
    const uint64_t m_size;
    std::atomic<int> m_error{0};
};
