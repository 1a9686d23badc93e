// SPDX-License-Identifier: MIT
// CSettingsFile: the text file that settings are read from and saved to, line by line.
//
// Reading splits the file into lines at every CR and LF, so files with LF, CR LF or any run of
// CR and LF read alike. Only regular files are read, and a line longer than kMaxLineLength or a
// file larger than kMaxFileSize is a read error: a settings file is a few hundred bytes, and
// whatever else the user names must not hang or exhaust the terminal.
//
// Saving writes into the file it replaces only when nothing else can be done: the lines go to a
// new file beside it, which is flushed to the disk and renamed over the old one only by Commit.
// Until then, and whenever a save fails, the old file is whole. Where no new file can be made
// beside it (a folder the user may not write, a name too long for the new file's), Commit cuts
// the file itself to length 0, writes, flushes and syncs it.
//
// Failures of reading, writing and committing throw CFileException.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

class CFileException : public std::runtime_error {
public:
    CFileException(const std::string& what, int nErrno)
        : std::runtime_error(what), m_nErrno(nErrno) {}
    int m_nErrno;
};

class CSettingsFile {
public:
    static constexpr size_t kMaxLineLength = 64 * 1024;
    static constexpr size_t kMaxFileSize = 1024 * 1024;

    CSettingsFile() = default;
    ~CSettingsFile();
    CSettingsFile(const CSettingsFile&) = delete;
    CSettingsFile& operator=(const CSettingsFile&) = delete;

    // Opens a regular file for reading. False when it cannot be opened or is no regular file.
    bool OpenForReading(const std::string& strPath);

    // Starts a save to strPath: creates the new file beside the file that strPath names (its
    // target, when strPath is a symbolic link), with that file's permissions, after removing
    // new files that earlier saves of it left behind; else opens the target itself. False when
    // neither can be written or strPath names something other than a regular file.
    bool OpenForSaving(const std::string& strPath);

    // Reads the next line without its line end. False at the end of the file.
    bool ReadString(std::string& strLine);

    // Reads one line and splits it into a section header or a key and a value. False at the end
    // of the file; true when a line was read, whether or not it held an entry. strSection keeps
    // the value it had unless the line is a section header.
    bool ReadEntry(std::string& strSection, std::string& strKey, std::string& strValue);

    // Appends to the new file.
    void WriteString(std::string_view str);

    // Flushes the new file to the disk and puts it in place of the old one (in place: cuts,
    // writes and syncs the file itself).
    void Commit();

    // Closes the file; an uncommitted new file is removed.
    void Close();

private:
    bool Fill();
    void Flush();
    bool OpenInPlace(const std::string& strTarget, bool bExists);

    int m_fd = -1;
    bool m_bSaving = false;
    bool m_bInPlace = false;   // saving into the target itself
    std::string m_strTarget;   // the file a save replaces
    std::string m_strNewFile;  // the new file beside it, or one this save created: removed
                               // unless the save is committed
    std::string m_buffer;
    size_t m_nBufferPos = 0;
    size_t m_nBytesRead = 0;
    bool m_bEof = false;
};
