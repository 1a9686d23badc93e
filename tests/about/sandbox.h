// SPDX-License-Identifier: MIT
// A temporary directory that stands in for the user's XDG directories and PATH, with helpers to
// write fake desktop files, browsers and sendmail programs into it. The environment it changes
// is put back when it ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

class Sandbox {
public:
    Sandbox() {
        char tmpl[] = "/tmp/kestrel-about-XXXXXX";
        m_root = mkdtemp(tmpl);
        for (const char* dir :
             {"home", "config", "etcxdg", "data/applications", "share/applications", "bin"})
            std::filesystem::create_directories(m_root / dir);
        Set("HOME", Path("home"));
        Set("XDG_CONFIG_HOME", Path("config"));
        Set("XDG_CONFIG_DIRS", Path("etcxdg"));
        Set("XDG_DATA_HOME", Path("data"));
        Set("XDG_DATA_DIRS", Path("share"));
        Unset("XDG_CURRENT_DESKTOP");
        Set("PATH", Path("bin") + ":/usr/bin:/bin");
        Set("KESTREL_SENDMAIL", Path("no-sendmail"));
        Set("KESTREL_RECORD_FILE", Path("browser-args"));
    }
    ~Sandbox() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string Path(const std::string& rel) const { return (m_root / rel).string(); }

    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }

    void Write(const std::string& rel, const std::string& text, bool bExecutable = false) const {
        std::filesystem::create_directories((m_root / rel).parent_path());
        std::ofstream(m_root / rel) << text;
        chmod(Path(rel).c_str(), bExecutable ? 0755 : 0644);
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(m_root / rel);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(m_root / rel); }

    // A browser on PATH under `name` that records its argument vector to browser-args, named
    // by mimeapps.list as the default for web pages through `name`.desktop.
    void InstallBrowser(const std::string& name) {
        std::filesystem::create_symlink(KESTREL_RECORD_ARGS, m_root / "bin" / name);
        Write("share/applications/" + name + ".desktop",
              "[Desktop Entry]\nType=Application\nName=Fake\nExec=" + name + " %u\n");
        Write("config/mimeapps.list", "[Default Applications]\ntext/html=" + name + ".desktop\n");
    }

    // A sendmail that stores its arguments and its input, then exits with nStatus.
    void InstallSendmail(int nStatus) {
        Write("sendmail",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + Path("sendmail-args") +
                  "\"\n/bin/cat > \"" + Path("sendmail-input") + "\"\nexit " +
                  std::to_string(nStatus) + "\n",
              true);
        Set("KESTREL_SENDMAIL", Path("sendmail"));
    }

    // The started browser runs on its own: wait for its record with a generous bound.
    std::string WaitForBrowserArgs() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Exists("browser-args") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Read("browser-args");
    }

private:
    void Save(const std::string& name) {
        if (m_saved.count(name))
            return;
        const char* value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};
