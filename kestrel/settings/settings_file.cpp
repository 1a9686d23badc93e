// SPDX-License-Identifier: MIT
#include "settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteChunk = 4096;
constexpr int kMaxLinkHops = 40;

[[noreturn]] void ThrowErrno(const char* what) {
    const int error = errno;
    throw CFileException(std::string(what) + ": " + std::strerror(error), error);
}

std::string DirectoryOf(const std::string& strPath) {
    const size_t slash = strPath.rfind('/');
    if (slash == std::string::npos)
        return {};
    return strPath.substr(0, slash + 1);
}

// Follows symbolic links to the file they end at, which need not exist yet.
bool ResolveTarget(std::string& strPath, struct stat& st, bool& bExists) {
    for (int hops = 0;; ++hops) {
        if (lstat(strPath.c_str(), &st) != 0) {
            bExists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            bExists = true;
            return S_ISREG(st.st_mode);
        }
        if (hops == kMaxLinkHops)
            return false;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        const ssize_t n = readlink(strPath.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) > link.size())
            return false;
        link.resize(static_cast<size_t>(n));
        strPath = link.front() == '/' ? link : DirectoryOf(strPath) + link;
    }
}

std::string BaseNameOf(const std::string& strPath) {
    const size_t slash = strPath.rfind('/');
    return slash == std::string::npos ? strPath : strPath.substr(slash + 1);
}

// The name of a new file beside strTarget: "." + its name + "." + eight hexadecimal digits.
bool IsNewFileName(const std::string& strName, const std::string& strBase) {
    constexpr size_t kDigits = 8;
    if (strName.size() != strBase.size() + 2 + kDigits || strName[0] != '.' ||
        strName.compare(1, strBase.size(), strBase) != 0 || strName[strBase.size() + 1] != '.')
        return false;
    for (size_t i = strBase.size() + 2; i < strName.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(strName[i])))
            return false;
    return true;
}

// A save killed half-way leaves its new file behind; the next save of the same file removes it.
// Only regular files count: a link or a folder of that name was not left by a save.
void RemoveLeftovers(const std::string& strTarget) {
    const std::string dir = DirectoryOf(strTarget);
    const std::string base = BaseNameOf(strTarget);
    DIR* pDir = opendir(dir.empty() ? "." : dir.c_str());
    if (!pDir)
        return;
    while (const dirent* entry = readdir(pDir)) {
        const std::string name = entry->d_name;
        if (!IsNewFileName(name, base))
            continue;
        struct stat st;
        const std::string path = dir + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(path.c_str());
    }
    closedir(pDir);
}

// Opens a regular file only, without blocking: a FIFO or a device named in its place can
// neither hang the open nor be read or written as settings.
int OpenRegular(const std::string& strPath, int flags, mode_t mode, struct stat& st) {
    const int fd = open(strPath.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int CreateBeside(const std::string& strTarget, std::string& strNewFile) {
    const std::string base = BaseNameOf(strTarget);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", random());
        strNewFile = DirectoryOf(strTarget) + "." + base + suffix;
        // 0666 so that a new settings file gets the user's umask, as any saved file does.
        const int fd = open(strNewFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

CSettingsFile::~CSettingsFile() {
    Close();
}

bool CSettingsFile::OpenForReading(const std::string& strPath) {
    Close();
    struct stat st;
    const int fd = OpenRegular(strPath, O_RDONLY, 0, st);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_bSaving = false;
    m_buffer.clear();
    m_nBufferPos = 0;
    m_nBytesRead = 0;
    m_bEof = false;
    // A file known to be too large fails at its first line, before anything of it is applied.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize)
        m_nBytesRead = kMaxFileSize + 1;
    return true;
}

bool CSettingsFile::OpenForSaving(const std::string& strPath) {
    Close();
    std::string target = strPath;
    struct stat st;
    bool bExists = false;
    if (!ResolveTarget(target, st, bExists))
        return false;
    // A file the user may not write stays as it is, as an in-place save would leave it.
    if (bExists && access(target.c_str(), W_OK) != 0)
        return false;
    RemoveLeftovers(target);
    const int fd = CreateBeside(target, m_strNewFile);
    if (fd < 0) {
        m_strNewFile.clear();
        return OpenInPlace(target, bExists);
    }
    if (bExists) {
        // Owner first: a change of owner may clear the set-id bits that the mode then restores.
        // Only the owner or root may give the new file the old owner; others keep their own.
        (void)!fchown(fd, st.st_uid, st.st_gid);
        if (fchmod(fd, st.st_mode & 07777) != 0) {
            close(fd);
            unlink(m_strNewFile.c_str());
            m_strNewFile.clear();
            return false;
        }
    }
    m_fd = fd;
    m_bSaving = true;
    m_bInPlace = false;
    m_strTarget = target;
    m_buffer.clear();
    return true;
}

// No new file can be made beside the target (a folder the user may not write, or a name too
// long for the new file's): the save writes the target itself. Nothing is cut before Commit, so
// a save that fails before it leaves the old file whole.
bool CSettingsFile::OpenInPlace(const std::string& strTarget, bool bExists) {
    const int flags = O_WRONLY | O_NOFOLLOW;
    struct stat st;
    const int fd = OpenRegular(strTarget, bExists ? flags : flags | O_CREAT | O_EXCL, 0666, st);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_bSaving = true;
    m_bInPlace = true;
    m_strTarget = strTarget;
    // A file this save created is removed again should the save fail.
    if (!bExists)
        m_strNewFile = strTarget;
    m_buffer.clear();
    return true;
}

bool CSettingsFile::Fill() {
    if (m_bEof)
        return false;
    if (m_nBytesRead > kMaxFileSize)
        throw CFileException("file too large", EFBIG);
    m_buffer.resize(kReadChunk);
    ssize_t n;
    do {
        n = read(m_fd, m_buffer.data(), m_buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        ThrowErrno("read");
    m_buffer.resize(static_cast<size_t>(n));
    m_nBufferPos = 0;
    m_nBytesRead += static_cast<size_t>(n);
    if (m_nBytesRead > kMaxFileSize)
        throw CFileException("file too large", EFBIG);
    if (n == 0)
        m_bEof = true;
    return n > 0;
}

bool CSettingsFile::ReadString(std::string& strLine) {
    strLine.clear();
    bool bAny = false;
    for (;;) {
        if (m_nBufferPos == m_buffer.size() && !Fill())
            return bAny;
        bAny = true;
        const char* begin = m_buffer.data() + m_nBufferPos;
        const size_t avail = m_buffer.size() - m_nBufferPos;
        size_t len = 0;
        while (len < avail && begin[len] != '\r' && begin[len] != '\n')
            ++len;
        if (strLine.size() + len > kMaxLineLength)
            throw CFileException("line too long", EOVERFLOW);
        strLine.append(begin, len);
        m_nBufferPos += len;
        if (len == avail)
            continue;
        const char end = m_buffer[m_nBufferPos++];
        // CR LF is one line end, even when the buffer ends between the two.
        if (end == '\r' && (m_nBufferPos < m_buffer.size() || Fill()) &&
            m_buffer[m_nBufferPos] == '\n')
            ++m_nBufferPos;
        return true;
    }
}

bool CSettingsFile::ReadEntry(std::string& strSection, std::string& strKey, std::string& strValue) {
    strKey.clear();
    strValue.clear();
    std::string strLine;
    if (!ReadString(strLine))
        return false;
    while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == '\n'))
        strLine.pop_back();
    if (strLine.size() <= 2)
        return true;
    if (strLine.front() == '[') {
        strSection = strLine.substr(1, strLine.size() - 2);
    } else if (const size_t eq = strLine.find('='); eq != std::string::npos) {
        strKey = strLine.substr(0, eq);
        strValue = strLine.substr(eq + 1);
    }
    return true;
}

void CSettingsFile::WriteString(std::string_view str) {
    m_buffer.append(str);
    // In place, every byte waits for Commit: the old file is cut only once the new text is whole.
    if (!m_bInPlace && m_buffer.size() >= kWriteChunk)
        Flush();
}

void CSettingsFile::Flush() {
    size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t n = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ThrowErrno("write");
        done += static_cast<size_t>(n);
    }
    m_buffer.clear();
}

void CSettingsFile::Commit() {
    // In place, the old text is cut only now that the new one is composed.
    if (m_bInPlace && ftruncate(m_fd, 0) != 0)
        ThrowErrno("ftruncate");
    Flush();
    if (fsync(m_fd) != 0)
        ThrowErrno("fsync");
    const int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0)
        ThrowErrno("close");
    if (m_bInPlace) {
        m_strNewFile.clear();
        return;
    }
    if (rename(m_strNewFile.c_str(), m_strTarget.c_str()) != 0)
        ThrowErrno("rename");
    m_strNewFile.clear();
    // The rename itself reaches the disk with the directory; the file is in place either way.
    const std::string dir = DirectoryOf(m_strTarget);
    const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
}

void CSettingsFile::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (m_bSaving && !m_strNewFile.empty())
        unlink(m_strNewFile.c_str());
    m_strNewFile.clear();
    m_bSaving = false;
    m_bInPlace = false;
}
