// SPDX-License-Identifier: MIT
// Any bytes as a settings file: the reader must neither crash nor read out of bounds, and what it
// makes of them must read back the same once written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings_format.h"

namespace {

// One in-memory file, refilled for each input and opened by its path as a user's file would be.
struct MemoryFile {
    MemoryFile() : fd(memfd_create("kses", MFD_CLOEXEC)) {
        if (fd < 0)
            std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void Fill(const void* data, size_t size) const {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
            std::abort();
    }
    int fd;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile file;
    file.Fill(data, size);

    TerminalSettings settings;
    bool bReset = false;
    const SettingsRead result = ReadSettingsFile(file.path, settings, bReset);
    if (result == SettingsRead::NotOpened)
        std::abort();
    if (result == SettingsRead::Failed)
        return 0;

    const std::string text = FormatSettings(settings);
    file.Fill(text.data(), text.size());
    TerminalSettings back;
    back.dcb.fill(0x5A);
    if (ReadSettingsFile(file.path, back, bReset) != SettingsRead::Complete || !(back == settings))
        std::abort();
    return 0;
}
