// SPDX-License-Identifier: MIT
// The writer: the thirteen lines byte for byte, round trips through the reader, and saves that
// never destroy the previous file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dcb_bytes.h"
#include "dcb_compose.h"
#include "settings_format.h"
#include "settings_test_support.h"

using settings_test::Fixture;
using settings_test::ReadBytes;
using settings_test::TempDir;
using settings_test::WriteBytes;

namespace {

// Only dcb is set here; the other fields keep what TerminalSettings starts with. The tests compare
// the result with defaults.kses, so a changed starting value needs a changed fixture.
TerminalSettings Defaults() {
    TerminalSettings s;
    s.dcb = DcbBytes(ComposeDcb(9600, 0, 0, 8, 0));
    return s;
}

// Returns the lines without their CR LF. "a\r\nb\r\n" gives "a" and "b" and ends with at = 6, the
// size of the text. Text after the last CR LF fails the expectation below and is not returned, and
// a lone LF does not split a line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "text after the last CR LF";
    return lines;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
// compares directly with an octal mode. stat follows symbolic links.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WriteSettings, DefaultsGiveTheKnown181Bytes) {
    const std::string expected = Fixture("defaults.kses");
    // Checks the fixture itself first. If its thirteen CR LF had been turned into LF it would have
    // 168 bytes, and the test stops here instead of blaming the writer.
    ASSERT_EQ(expected.size(), 181u);
    EXPECT_EQ(FormatSettings(Defaults()), expected);

    TempDir dir;
    ASSERT_TRUE(WriteSettingsFile(dir / "Untitled.kses", Defaults()));
    EXPECT_EQ(ReadBytes(dir / "Untitled.kses"), expected);
}

// One field changed from the defaults and the line it must give. set is a plain function pointer,
// so the lambdas cannot capture anything. name becomes part of the test's name, so it has to be
// unique and free of blanks and punctuation.
struct LineCase {
    const char* name;
    void (*set)(TerminalSettings&);
    size_t line;  // 0-based
    std::string text;
};

class WrittenLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(WrittenLine, HasItsFormat) {
    TerminalSettings s = Defaults();
    GetParam().set(s);
    const std::vector<std::string> lines = Lines(FormatSettings(s));
    // Has to stop the test on a mismatch, because the next line indexes the vector without a
    // check.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[GetParam().line], GetParam().text);
}

// The rows pin down the padding: Mode and each DCB byte keep a leading zero (0 gives "00", 0x0a
// gives "0a"), while SlowTransmission does not (1 gives "1"). Letters are lower case. The last
// argument names the tests after the rows instead of numbering them.
INSTANTIATE_TEST_SUITE_P(
    OddValues, WrittenLine,
    ::testing::Values(
        LineCase{"ModeZero", [](TerminalSettings& s) { s.nDisplayMode = 0; }, 4, "Mode=00"},
        LineCase{"ModeFF", [](TerminalSettings& s) { s.nDisplayMode = 0xff; }, 4, "Mode=ff"},
        LineCase{"BaseZeroWritesNothing", [](TerminalSettings& s) { s.chBase = 0; }, 5, "Base="},
        LineCase{"BaseHighByte", [](TerminalSettings& s) { s.chBase = '\xe9'; }, 5, "Base=\xe9"},
        LineCase{"EchoWidensPast255", [](TerminalSettings& s) { s.bLocalEcho = 0x100; }, 6,
                 "Echo=100"},
        LineCase{"BackspaceAll32Bits", [](TerminalSettings& s) { s.bCanBackspace = 0xFFFFFFFF; }, 7,
                 "Backspace=ffffffff"},
        LineCase{"PortFF", [](TerminalSettings& s) { s.nPortNumber = 0xff; }, 10, "Port=ff"},
        LineCase{"DcbBytesTwoDigitsEach", [](TerminalSettings& s) { s.dcb.fill(0x0a); }, 11,
                 "DCB=" + Repeat("0a", 28)},
        LineCase{"SlowTransmissionNotWidened", [](TerminalSettings& s) { s.nSlowTransmission = 1; },
                 12, "SlowTransmission=1"}),
    [](const ::testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

TEST(WriteSettings, RandomSettingsSurviveAWriteAndARead) {
    // The fixed seed gives the same 300 settings in every run, so a failure can be repeated.
    std::mt19937 random(20261222);
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        TerminalSettings s;
        s.nDisplayMode = static_cast<uint8_t>(random());
        // A CR or LF as the base character would break its own line in the file, so it is drawn
        // again. Zero stays in the draw and then has to come back from an empty "Base=".
        do {
            s.chBase = static_cast<char>(random());
        } while (s.chBase == '\r' || s.chBase == '\n');
        s.bLocalEcho = static_cast<uint32_t>(random());
        // A random 32-bit value is hardly ever 1, so every odd round sets it outright.
        s.bCanBackspace = round % 2 ? 1 : static_cast<uint32_t>(random());
        s.nPortNumber = static_cast<uint8_t>(random());
        for (uint8_t& b : s.dcb)
            b = static_cast<uint8_t>(random());
        s.nSlowTransmission = static_cast<uint8_t>(random() & 1);
        ASSERT_TRUE(WriteSettingsFile(dir / "r.kses", s));

        // Starts from the defaults, so a field the reader fails to fill shows up as a difference
        // from s.
        TerminalSettings back = Defaults();
        bool bReset = false;
        ASSERT_EQ(ReadSettingsFile(dir / "r.kses", back, bReset), SettingsRead::Complete);
        ASSERT_EQ(back, s) << FormatSettings(s);
        // The reader's flag has to follow the lowest bit of the mode: 0x03 sets it, 0xfe does not.
        EXPECT_EQ(bReset, (s.nDisplayMode & 1) != 0);
        // And the bytes convert into a block and back without a change.
        ASSERT_EQ(DcbBytes(DcbFromBytes(s.dcb)), s.dcb);
    }
    // Every round saves under the same name, so all but the first replace a file, and anything
    // left beside it would be listed here.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"r.kses"});
}

TEST(WriteSettings, ComposedBlockConvertsBackFieldForField) {
    const DCB dcb = ComposeDcb(115200, 2, 3, 7, 2);
    const DCB back = DcbFromBytes(DcbBytes(dcb));
    // Compares the whole block as raw bytes, so a field added later is covered without a change
    // here.
    EXPECT_EQ(std::memcmp(&dcb, &back, sizeof dcb), 0);
}

// Saving replaces the old file only once the new one is whole on the disk.
class SaveOver : public ::testing::Test {
protected:
    void SetUp() override { WriteBytes(m_path, kOld); }
    TempDir m_dir;
    // Built from m_dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    const std::string m_path = m_dir / "s.kses";
    // At 24 bytes it fits under the 100-byte limit some tests set, while the 181 bytes of the
    // defaults do not.
    const std::string kOld = "[DisplayMode]\r\nMode=01\r\n";
};

TEST_F(SaveOver, ReplacesTheOldFileAndLeavesNothingBeside) {
    ASSERT_TRUE(WriteSettingsFile(m_path, Defaults()));
    EXPECT_EQ(ReadBytes(m_path), Fixture("defaults.kses"));
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"s.kses"});
}

TEST_F(SaveOver, KeepsTheOldPermissionsAndGivesNewFilesTheUmask) {
    // The usual umasks turn 0666 into 0644, 0664 or 0600, so 0604 on the saved file shows that the
    // old mode was carried over.
    chmod(m_path.c_str(), 0604);
    ASSERT_TRUE(WriteSettingsFile(m_path, Defaults()));
    EXPECT_EQ(ModeOf(m_path), 0604u);

    // The umask belongs to the whole process, so it is put back before the assertion can leave the
    // test. 0666 without the bits of 027 is 0640.
    const mode_t old = umask(027);
    const bool ok = WriteSettingsFile(m_dir / "new.kses", Defaults());
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ModeOf(m_dir / "new.kses"), 0640u);
}

// Root saving a user's file leaves it the user's (a user cannot give a file away, so only root
// can check this).
TEST_F(SaveOver, KeepsTheOldOwnerWhenRootSaves) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // Both ids differ from root's, so a new file that simply kept its creator's owner would fail
    // the checks below. chown takes the numbers whether or not an account has them.
    ASSERT_EQ(chown(m_path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(WriteSettingsFile(m_path, Defaults()));
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(SaveOver, WritesThroughSymbolicLinksToTheirTarget) {
    std::filesystem::create_directory(m_dir / "real");
    WriteBytes(m_dir / "real/target.kses", kOld);
    // A relative target counts from the link's own folder, not from the working directory.
    // abs.kses leads to this link, so saving through it has to follow two steps.
    std::filesystem::create_symlink("real/target.kses", m_dir / "rel.kses");
    std::filesystem::create_symlink(m_dir / "rel.kses", m_dir / "abs.kses");
    // The target does not exist yet but its folder does, so the save has to create real/later.kses
    // and leave the link alone.
    std::filesystem::create_symlink("real/later.kses", m_dir / "dangling.kses");

    ASSERT_TRUE(WriteSettingsFile(m_dir / "abs.kses", Defaults()));
    ASSERT_TRUE(WriteSettingsFile(m_dir / "dangling.kses", Defaults()));
    for (const char* link : {"rel.kses", "abs.kses", "dangling.kses"})
        EXPECT_TRUE(std::filesystem::is_symlink(m_dir / link)) << link;
    EXPECT_EQ(ReadBytes(m_dir / "real/target.kses"), Fixture("defaults.kses"));
    EXPECT_EQ(ReadBytes(m_dir / "real/later.kses"), Fixture("defaults.kses"));
}

// A read-only file stays as it is (the new file could replace it, but an in-place save could
// not); a writable file where no new file can be made beside it, in a read-only folder or with
// a name too long for the new file's, is saved in place.
TEST_F(SaveOver, WhereNoNewFileCanBeMadeTheFileIsWrittenInPlace) {
    // A new file's name adds ten characters: a dot in front, then a dot and eight hexadecimal
    // digits. This name has 251, so the new one would need 261, over the usual limit of 255.
    // longNew has exactly 255 and can itself still be created.
    const std::string longName = m_dir / (std::string(246, 'n') + ".kses");
    const std::string longNew = m_dir / (std::string(250, 'm') + ".kses");
    WriteBytes(longName, kOld);
    struct Case {
        const char* name;
        std::string path;
        int fileMode, dirMode;
        bool saved;
    };
    for (const Case& c : {Case{"read-only file", m_path, 0444, 0777, false},
                          Case{"read-only folder", m_path, 0666, 0555, true},
                          Case{"long name", longName, 0666, 0777, true},
                          Case{"new file, long name", longNew, 0, 0777, true}}) {
        // A fileMode of 0 marks the row whose file must not exist before the save.
        const bool bNew = c.fileMode == 0;
        if (!bNew) {
            WriteBytes(c.path, kOld);
            chmod(c.path.c_str(), static_cast<mode_t>(c.fileMode));
        }
        chmod(m_dir.path().c_str(), static_cast<mode_t>(c.dirMode));
        // Root passes over permission bits, so the read-only rows mean something only when an
        // ordinary user does the saving.
        EXPECT_EQ(
            settings_test::RunAsOrdinaryUser([&] { return WriteSettingsFile(c.path, Defaults()); }),
            c.saved)
            << c.name;
        // Opened again before the next row, since the last one has to create a file in the folder.
        chmod(m_dir.path().c_str(), 0777);
        EXPECT_EQ(ReadBytes(c.path), c.saved ? Fixture("defaults.kses") : kOld) << c.name;
        if (!bNew) {
            EXPECT_EQ(ModeOf(c.path), mode_t(c.fileMode)) << c.name;
        }
        // s.kses and the long name are there throughout; only the last row adds a third.
        EXPECT_EQ(m_dir.entries().size(), bNew ? 3u : 2u) << c.name;
    }
}

// In place, a failed write is reported; a new file it created is not left behind.
TEST_F(SaveOver, FailedInPlaceSaveIsReported) {
    const std::string longNew = m_dir / (std::string(250, 'm') + ".kses");
    // Lets the write begin and stops it before the 181 bytes are out.
    settings_test::FileSizeLimit limit(100);
    EXPECT_FALSE(WriteSettingsFile(longNew, Defaults()));
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"s.kses"});
}

// A save killed half-way leaves its new file; the next save of that file removes it, and only
// what a save of that file can have left.
TEST_F(SaveOver, NextSaveRemovesLeftoversOfThatFile) {
    // Only the first two fit: a dot, the file's name, a dot and eight hexadecimal digits in either
    // case. The others belong to another file, have seven digits, contain a "g" or lack the
    // leading dot.
    for (const char* name : {".s.kses.0123abcd", ".s.kses.DEADBEEF", ".t.kses.01234567",
                             ".s.kses.0123abc", ".s.kses.0123abcg", "s.kses.01234567"})
        WriteBytes(m_dir / name, "half");
    // These two have fitting names but are a directory and a link, and both have to stay.
    std::filesystem::create_directory(m_dir / ".s.kses.00000000");
    std::filesystem::create_symlink("s.kses", m_dir / ".s.kses.11111111");

    ASSERT_TRUE(WriteSettingsFile(m_path, Defaults()));
    EXPECT_EQ(m_dir.entries(),
              (std::vector<std::string>{".s.kses.00000000", ".s.kses.0123abc", ".s.kses.0123abcg",
                                        ".s.kses.11111111", ".t.kses.01234567", "s.kses",
                                        "s.kses.01234567"}));
}

// A file-size limit fails the write part-way, as a full disk does.
TEST_F(SaveOver, FailedWriteLeavesTheOldFile) {
    {
        // Unlike the in-place case, a new file can be made beside this one, so the failure hits
        // that file and the old one is never touched. The limit lasts only for this block.
        settings_test::FileSizeLimit limit(100);
        EXPECT_FALSE(WriteSettingsFile(m_path, Defaults()));
    }
    EXPECT_EQ(ReadBytes(m_path), kOld);
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"s.kses"});
}

TEST_F(SaveOver, NothingButARegularFileIsReplaced) {
    std::filesystem::create_directory(m_dir / "dir.kses");
    std::filesystem::create_symlink("/dev/null", m_dir / "null.kses");
    // /dev/null accepts any write, so a refusal there has to come from looking at the kind of
    // file, whether it is named directly or through a link. The last path has no folder, and the
    // save must not make one.
    for (const std::string& path :
         {m_dir / "dir.kses", m_dir / "null.kses", std::string("/dev/null"),
          std::string("/dev/full"), m_dir / "missing/s.kses"})
        EXPECT_FALSE(WriteSettingsFile(path, Defaults())) << path;
    // Run as root, a save that renamed its new file over the device would have turned it into a
    // regular file.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "dir.kses"));
}

}  // namespace
