// SPDX-License-Identifier: MIT
// ttyline-ports map and unmap: the links they write in a ports directory of the test's own,
// against a by-id folder of the test's own.
#include "port_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "port_info.h"
#include "port_map.h"
#include "pty_pair.h"

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ports-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
        if (const char* old = getenv(m_name.c_str()))
            m_old = old;
        if (value)
            setenv(m_name.c_str(), value->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

std::string LinkOf(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class PortLinks : public ::testing::Test {
protected:
    PortLinks()
        : ports(root.file("config/ttyline/ports")),
          byId(root.file("by-id")),
          m_ports("TTYLINE_DEVICE_DIR", ports),
          m_byId("TTYLINE_BY_ID_DIR", byId),
          m_env("TTYLINE_COM200", std::nullopt) {
        EXPECT_EQ(mkdir(byId.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(root.file("dev").c_str(), 0755), 0);
    }
    // An adapter the kernel named `name`, with a stable name in the by-id folder; both lead to
    // the pseudo-terminal.
    void plug(const std::string& name, const std::string& stable) {
        EXPECT_EQ(symlink(pty.slavePath().c_str(), root.file("dev/" + name).c_str()), 0);
        if (!stable.empty()) {
            EXPECT_EQ(symlink(("../dev/" + name).c_str(), (byId + "/" + stable).c_str()), 0);
        }
    }

    TempDir root;
    testing_support::PtyPair pty;
    const std::string ports, byId;

private:
    ScopedEnv m_ports, m_byId, m_env;
};

constexpr const char* kStable = "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";

TEST_F(PortLinks, ANumberedAdapterIsMappedByItsStableNameAndFollowedToItsDevice) {
    plug("ttyUSB7", kStable);
    const auto result = portinfo::MapPort(200, root.file("dev/ttyUSB7"));
    ASSERT_TRUE(result.ok) << result.message;
    const std::string entry = ports + "/COM200";
    EXPECT_EQ(LinkOf(entry), byId + "/" + kStable);
    EXPECT_EQ(result.message, "COM200 -> " + byId + "/" + kStable + " (" + entry + ")");

    const auto mapping = ttyline::ResolvePort(200);
    EXPECT_EQ(mapping.source, ttyline::PortSource::Directory);
    EXPECT_EQ(mapping.path, entry);
    // The tooltip names the link, the stable name and the device it leads to now.
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(200)),
              "COM200: " + entry + " -> " + byId + "/" + kStable + " -> " + pty.slavePath() +
                  " (directory), present");
}

TEST_F(PortLinks, WhatEachDeviceIsMappedAs) {
    plug("ttyACM2", "");  // no stable name
    struct Case {
        std::string device, target, note;
    };
    const Case cases[] = {
        {root.file("dev/ttyACM2"), root.file("dev/ttyACM2"),
         ", no stable name found: the number may change when it is plugged in again"},
        {"/nonexistent/ttyUSB9", "/nonexistent/ttyUSB9", ", not present now"},
        {byId + "/" + kStable, byId + "/" + kStable, ", not present now"},
        {"rfc2217://lab-rack:2217", "rfc2217://lab-rack:2217", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const auto result = portinfo::MapPort(200, c.device);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(LinkOf(ports + "/COM200"), c.target);  // each map replaces the last link
        EXPECT_EQ(result.message.substr(result.message.rfind(')') + 1), c.note);
    }
    EXPECT_EQ(ttyline::ResolvePort(200).path, "rfc2217://lab-rack:2217");
    // A relative path is made absolute: the link must not depend on where it was written.
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    ASSERT_TRUE(portinfo::MapPort(200, "dev/ttyACM2").ok);
    EXPECT_EQ(LinkOf(ports + "/COM200"), root.file("dev/ttyACM2"));
}

TEST_F(PortLinks, RefusalsLeaveTheDirectoryAsItWas) {
    const auto badUrl = portinfo::MapPort(200, "rfc2217://rack;reboot:2217");
    EXPECT_FALSE(badUrl.ok);
    EXPECT_EQ(access(ports.c_str(), F_OK), -1);  // not even the directory was made

    ASSERT_TRUE(portinfo::MapPort(201, "/dev/null").ok);
    ASSERT_EQ(mkdir((ports + "/COM202").c_str(), 0755), 0);  // an entry that is not a link
    for (const auto& refused : {portinfo::MapPort(202, "/dev/null"), portinfo::UnmapPort(202)}) {
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message, ports + "/COM202 is not a link; left as it is");
    }
    EXPECT_FALSE(portinfo::MapPort(0, "/dev/null").ok);
    EXPECT_FALSE(portinfo::MapPort(256, "/dev/null").ok);

    EXPECT_TRUE(portinfo::UnmapPort(201).ok);
    EXPECT_EQ(access((ports + "/COM201").c_str(), F_OK), -1);
    const auto again = portinfo::UnmapPort(201);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "COM201 is not mapped in " + ports);
    // Nothing of the swap is left behind.
    struct stat st {};
    EXPECT_EQ(lstat((ports + "/.COM201." + std::to_string(getpid())).c_str(), &st), -1);
}

TEST(PortNames, ParseOnlyCom1ToCom255) {
    const std::pair<const char*, unsigned> cases[] = {
        {"COM1", 1}, {"com5", 5},  {"Com255", 255}, {"COM256", 0}, {"COM0", 0},    {"COM05", 0},
        {"COM", 0},  {"COM1x", 0}, {"5", 0},        {"COM-1", 0},  {"COM1000", 0},
    };
    for (const auto& [name, port] : cases)
        EXPECT_EQ(portinfo::ParsePortName(name), port) << name;
}

}  // namespace
