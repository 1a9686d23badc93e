// SPDX-License-Identifier: MIT
#include "port_map.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

using device_test::ScopedEnv;
using device_test::TempDir;
using ttyline::PortSource;
using ttyline::ResolvePort;

enum class Entry { None, Link, Dangling, UrlLink };

struct MapCase {
    const char* name;
    unsigned port;
    const char* env;  // TTYLINE_COMn, or null for unset
    Entry entry;      // COMn in the ports directory
    PortSource source;
    const char* path;  // "@" stands for the ports directory's entry
};

const MapCase kCases[] = {
    {"com1_is_ttyS0", 1, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyS0"},
    {"com32_is_ttyS31", 32, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyS31"},
    {"com33_is_ttyUSB0", 33, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyUSB0"},
    {"com64_is_ttyUSB31", 64, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyUSB31"},
    {"com65_is_ttyACM0", 65, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyACM0"},
    {"com96_is_ttyACM31", 96, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyACM31"},
    {"com97_is_ttyAMA0", 97, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyAMA0"},
    {"com128_is_ttyAMA31", 128, nullptr, Entry::None, PortSource::BuiltIn, "/dev/ttyAMA31"},
    {"com129_has_none", 129, nullptr, Entry::None, PortSource::None, ""},
    {"com255_has_none", 255, nullptr, Entry::None, PortSource::None, ""},
    {"port0_has_none_even_mapped", 0, "/dev/pts/7", Entry::Link, PortSource::None, ""},
    {"port256_has_none", 256, nullptr, Entry::None, PortSource::None, ""},
    {"environment_beats_directory", 3, "/dev/pts/7", Entry::Link, PortSource::Environment,
     "/dev/pts/7"},
    {"environment_beats_builtin", 40, "/dev/ttyACM3", Entry::None, PortSource::Environment,
     "/dev/ttyACM3"},
    {"environment_above_128", 200, "/dev/pts/9", Entry::None, PortSource::Environment,
     "/dev/pts/9"},
    {"empty_environment_ignored", 2, "", Entry::None, PortSource::BuiltIn, "/dev/ttyS1"},
    {"directory_beats_builtin", 5, nullptr, Entry::Link, PortSource::Directory, "@"},
    {"directory_above_128", 250, nullptr, Entry::Link, PortSource::Directory, "@"},
    {"dangling_link_still_maps", 6, nullptr, Entry::Dangling, PortSource::Directory, "@"},
    {"environment_url", 7, "rfc2217://lab-rack.local:2217", Entry::None, PortSource::Environment,
     "rfc2217://lab-rack.local:2217"},
    {"link_to_url_is_the_url", 8, nullptr, Entry::UrlLink, PortSource::Directory,
     "rfc2217://10.0.0.5:4001"},
};

class PortMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(PortMapTest, Resolves) {
    const MapCase& c = GetParam();
    TempDir dir;
    const std::string name = "COM" + std::to_string(c.port);
    ScopedEnv devDir("TTYLINE_DEVICE_DIR", dir.path());
    ScopedEnv env("TTYLINE_" + name, c.env ? std::optional<std::string>(c.env) : std::nullopt);
    if (c.entry != Entry::None) {
        const char* target = c.entry == Entry::Link      ? "/dev/null"
                             : c.entry == Entry::UrlLink ? "rfc2217://10.0.0.5:4001"
                                                         : "/dev/ttyUSB-unplugged";
        ASSERT_EQ(symlink(target, dir.file(name).c_str()), 0);
    }

    const auto mapping = ResolvePort(c.port);
    EXPECT_EQ(mapping.source, c.source) << ttyline::PortSourceName(mapping.source);
    const std::string expected = std::string(c.path) == "@" ? dir.file(name) : c.path;
    EXPECT_EQ(mapping.path, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortMapTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Without TTYLINE_DEVICE_DIR the directory is ${XDG_CONFIG_HOME:-~/.config}/ttyline/ports.
TEST(PortDirectory, FallsBackToXdgConfigThenHome) {
    TempDir config;
    ScopedEnv noDir("TTYLINE_DEVICE_DIR", std::nullopt);
    ScopedEnv noEnv("TTYLINE_COM7", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
        EXPECT_EQ(ttyline::PortDirectory(), config.path() + "/ttyline/ports");
        std::filesystem::create_directories(config.file("ttyline/ports"));
        ASSERT_EQ(symlink("/dev/null", config.file("ttyline/ports/COM7").c_str()), 0);
        const auto mapping = ResolvePort(7);
        EXPECT_EQ(mapping.source, PortSource::Directory);
        EXPECT_EQ(mapping.path, config.file("ttyline/ports/COM7"));
    }
    ScopedEnv home("HOME", config.path());
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        ScopedEnv unusable("XDG_CONFIG_HOME", xdg ? std::optional<std::string>(xdg) : std::nullopt);
        EXPECT_EQ(ttyline::PortDirectory(), config.path() + "/.config/ttyline/ports")
            << (xdg ? xdg : "(unset)");
    }
}

}  // namespace

namespace {

TEST(NetworkPort, ParsesHostAndNumericPortOnly) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:2217", true, "127.0.0.1", "2217"},
        {"rfc2217://console-7.lab.example:7001", true, "console-7.lab.example", "7001"},
        {"rfc2217://[::1]:2217", true, "::1", "2217"},
        {"rfc2217://[fe80::1:2]:65535", true, "fe80::1:2", "65535"},
        {"rfc2217://host:0", false, "", ""},
        {"rfc2217://host:65536", false, "", ""},
        {"rfc2217://host:telnet", false, "", ""},
        {"rfc2217://host:22x", false, "", ""},
        {"rfc2217://host", false, "", ""},
        {"rfc2217://:2217", false, "", ""},
        {"rfc2217://[::1]2217", false, "", ""},
        {"rfc2217://a b:2217", false, "", ""},
        {"rfc2217://$(reboot):2217", false, "", ""},
        {"rfc2217://-oProxy:2217", false, "", ""},
        {"rfc2217://host:2217/path", false, "", ""},
        {"telnet://host:2217", false, "", ""},
        {"/dev/ttyUSB0", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host = "unset", port = "unset";
        EXPECT_EQ(ttyline::ParseNetworkPort(c.url, &host, &port), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

}  // namespace
