// SPDX-License-Identifier: MIT
// The About box's rules without a window: the colour search, links, the browser look-up over
// fake XDG trees, and composing mail.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser_lookup.h"
#include "link_color.h"
#include "link_target.h"
#include "mail_compose.h"
#include "sandbox.h"

namespace {

// Shares no value with the colours expected from a successful search, so a result equal to it can
// come only from the fallback.
constexpr COLORREF kWindowText = 0x00123456;

// One face colour with the link colours expected on it. COLORREF keeps red in its lowest byte, so
// 0x00FF0000 is blue and 0x000000FF is red. nTests is how many colours the search looks at before
// it settles, with 1 meaning that the starting colour was accepted at once.
struct ColorCase {
    COLORREF crFace;
    COLORREF crBlue;
    COLORREF crRed;
    unsigned nTests;
};

TEST(ChooseTextColor, WorkedValuesOverTheButtonFaces) {
    // The counts follow from steps of 3 in the one non-zero byte. On face 0x80 (brightness 128)
    // the byte goes 255, 252, 249, 246, 243, 240: six looks, ending at 0xF0, whose brightness 80
    // is 48 below the face. On 0x55 it ends at 111 (0x6F), which is (255 - 111) / 3 + 1 = 49
    // looks.
    const ColorCase cases[] = {
        {0x00C0C0C0, 0x00FF0000, 0x000000FF, 1},  {0x00C8D0D4, 0x00FF0000, 0x000000FF, 1},
        {0x00FFFFFF, 0x00FF0000, 0x000000FF, 1},  {0x00000000, 0x00FF0000, 0x000000FF, 1},
        {0x00808080, 0x00F00000, 0x000000F0, 6},  {0x00555555, 0x006F0000, 0x0000006F, 49},
        {0x00404040, 0x00300000, 0x00000030, 70}, {0x00303030, 0x00FFFF00, 0x0000FFFF, 86},
    };
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "face 0x" << c.crFace);
        // Each colour has its own counter. Both must match the same nTests, because blue and red
        // start at the same brightness and so need the same number of steps.
        unsigned nBlueTests = 0, nRedTests = 0;
        EXPECT_EQ(ChooseTextColor(kLinkNormalColor, c.crFace, kWindowText, &nBlueTests), c.crBlue);
        EXPECT_EQ(ChooseTextColor(kLinkHoverColor, c.crFace, kWindowText, &nRedTests), c.crRed);
        EXPECT_EQ(nBlueTests, c.nTests);
        EXPECT_EQ(nRedTests, c.nTests);
    }
}

// The starting colours have brightness 255 / 3 = 85, and a difference of 48 from the face is
// enough. Faces up to 37 and from 133 therefore keep the starting colour, while 38 to 132 need
// another one. Running all 256 greys pins both edges of each range.
TEST(ChooseTextColor, ClosedFormForEveryGreyFace) {
    for (uint32_t f = 0; f < 256; ++f) {
        SCOPED_TRACE(testing::Message() << "brightness " << f);
        COLORREF crBlue = kLinkNormalColor, crRed = kLinkHoverColor;
        // In steps of 3 from 255, no byte above 0 is 48 darker than a face this dark: at 3 the
        // brightness is 1, and 48 - 1 is 47. The expected colours have a second full byte instead,
        // with brightness 510 / 3 = 170, at least 122 above the face.
        if (f >= 38 && f <= 48) {
            crBlue = 0x00FFFF00;
            crRed = 0x0000FFFF;
        } else if (f >= 49 && f <= 132) {
            // The brightness wanted is f - 48, and a single byte counts for a third of the mean,
            // hence the factor 3. For f = 49 the byte is 3, for f = 132 it is 252; one face
            // further it would be 255, the starting colour itself.
            crBlue = (3 * (f - 48)) << 16;
            crRed = 3 * (f - 48);
        }
        // Equal bytes make the mean exactly f, so rounding plays no part in this test.
        const COLORREF crFace = f | f << 8 | f << 16;
        EXPECT_EQ(ChooseTextColor(kLinkNormalColor, crFace, kWindowText), crBlue);
        EXPECT_EQ(ChooseTextColor(kLinkHoverColor, crFace, kWindowText), crRed);
    }
}

TEST(ChooseTextColor, ColourThatCannotDarkenFallsBackToWindowText) {
    // 0x00800000 has no low bits to take away; a face of brightness 42 never differs enough.
    unsigned nTests = 0;
    // The start colour's brightness is 128 / 3 = 42 after rounding down, the same as the face's,
    // so it fails on the first look. The search has to end by its limit on tries, not by finding a
    // colour.
    EXPECT_EQ(ChooseTextColor(0x00800000, 0x002A2A2A, kWindowText, &nTests), kWindowText);
    EXPECT_EQ(nTests, 9999u);  // the tenth thousandth try is spent on the first step
}

TEST(GetBrightness, MeanOfTheThreeBytesIgnoringTheTop) {
    EXPECT_EQ(GetBrightness(0x00FFFFFF), 255);
    EXPECT_EQ(GetBrightness(0xFF000000), 0);
    // 200 + 208 + 212 is 620, and 620 / 3 is cut to 206. The next line checks the same at the
    // bottom of the range, where 2 / 3 gives 0.
    EXPECT_EQ(GetBrightness(0x00C8D0D4), 206);
    EXPECT_EQ(GetBrightness(0x00000002), 0);
}

TEST(Links, MailtoTestAndWebCompletion) {
    const struct {
        const char* pszLink;
        bool bMail;
        const char* pszWeb;
    } cases[] = {
        {"mailto:a@b.example", true, "http://mailto:a@b.example"},
        {"MAILTO:A@B.example", true, "http://MAILTO:A@B.example"},
        {"MailTo:", true, "http://MailTo:"},
        {"mailto", false, "http://mailto"},
        {" mailto:a@b", false, "http:// mailto:a@b"},
        {"HTTP://X", false, "HTTP://X"},
        {"hTtP://x.example/p", false, "hTtP://x.example/p"},
        {"x.example", false, "http://x.example"},
        {"https://x.example", false, "http://https://x.example"},
        {"http:/", false, "http://http:/"},
        {"", false, "http://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszLink);
        EXPECT_EQ(IsMailtoLink(QString::fromUtf8(c.pszLink)), c.bMail);
        EXPECT_EQ(CompleteWebAddress(QString::fromUtf8(c.pszLink)).toStdString(), c.pszWeb);
    }
    EXPECT_TRUE(MakerWebAddress().startsWith("http://"));
    EXPECT_TRUE(MakerWebAddress().endsWith("/"));
    EXPECT_TRUE(IsMailtoLink(MakerMailLink()));
}

// Two passes run over the text. The first resolves the escapes of a desktop file's string value,
// the second the quoting, so a backslash meant for the second pass is doubled: \\" becomes \" and
// then a plain quote, and four backslashes end as one. Since \s turns into a blank before the
// words are split, run\sthis gives two words. A single quote is an ordinary character, an unknown
// escape inside quotes keeps its backslash, and an unended quote or a blank line gives no result.
TEST(SplitExec, EscapesThenQuoting) {
    using Words = std::vector<std::string>;
    const std::pair<const char*, std::optional<Words>> cases[] = {
        {"firefox %u", Words{"firefox", "%u"}},
        {"  /usr/bin/web-browser\t--new ", Words{"/usr/bin/web-browser", "--new"}},
        {"\"/opt/My Browser/run\" --new-window %u",
         Words{"/opt/My Browser/run", "--new-window", "%u"}},
        {R"("/opt/a\\"b" %u)", Words{"/opt/a\"b", "%u"}},
        {R"("/opt/back\\\\slash" %u)", Words{"/opt/back\\slash", "%u"}},
        {R"("a\\$b\\`c" "\x" "")", Words{"a$b`c", "\\x", ""}},
        {R"(run\sthis --title="My Web" 'x)", Words{"run", "this", "--title=My Web", "'x"}},
        {"\"unended %u", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [exec, words] : cases)
        EXPECT_EQ(SplitExec(exec), words) << exec;
}

// The address replaces the first of %u, %U, %f and %F; a later one is dropped, and a command
// without one gets the address appended. Codes such as %d vanish, and with them a word that held
// nothing else, but "-x%d" leaves "-x" and a word written as "" stays. A line that cannot be split
// gives an empty command.
TEST(ExecCommand, FieldCodesAndTheAddress) {
    using Words = std::vector<std::string>;
    // The blank shows that the address stays a single argument: it is put in after the line has
    // been split into words.
    const char* pszUrl = "http://x.example/a b";
    const std::pair<const char*, Words> cases[] = {
        {"browser %u", {"browser", pszUrl}},
        {"env VAR=1 /usr/bin/browser %u", {"env", "VAR=1", "/usr/bin/browser", pszUrl}},
        {"flatpak run --branch=stable org.example.Web @@u %U @@",
         {"flatpak", "run", "--branch=stable", "org.example.Web", "@@u", pszUrl, "@@"}},
        {"browser --url=%f --again %F", {"browser", std::string("--url=") + pszUrl, "--again"}},
        {"browser %i %c %k 100%%",
         {"browser", "--icon", "web-icon", "Web", "/apps/web.desktop", "100%", pszUrl}},
        {"browser %d %D %n %N %v %m %z -x%d", {"browser", "-x", pszUrl}},
        {"browser \"\" --new", {"browser", "", "--new", pszUrl}},
        {"\"unended %u", {}},
    };
    BrowserEntry entry;
    entry.strDesktopFile = "/apps/web.desktop";
    entry.strName = "Web";
    entry.strIcon = "web-icon";
    for (const auto& [exec, command] : cases) {
        entry.strExec = exec;
        EXPECT_EQ(ExecCommand(entry, pszUrl), command) << exec;
    }
    // Without an icon, %i must give no words at all, neither a lone "--icon" nor an empty
    // argument.
    entry.strIcon.clear();
    entry.strExec = "browser %i %u";
    EXPECT_EQ(ExecCommand(entry, pszUrl), (Words{"browser", pszUrl}));
}

// Each case builds a fake tree; `expected` is the browser's path in the sandbox, or empty.
struct LookupCase {
    // Shown through SCOPED_TRACE when the case fails.
    const char* pszName;
    std::function<void(Sandbox&)> setup;
    // A path relative to the sandbox, unless it begins with '/', which is compared as it stands.
    const char* pszExpected;
};

// The exec text goes into the file as given, so a case supplies any quoting and escapes itself.
void Desktop(Sandbox& box, const std::string& rel, const std::string& exec) {
    box.Write(rel, "[Desktop Entry]\nType=Application\nName=B\nExec=" + exec + "\n");
}
// An empty file is enough, since the look-up runs nothing; the last argument makes it executable.
void Program(Sandbox& box, const std::string& name) {
    box.Write("bin/" + name, "", true);
}
// Several ids are separated by semicolons, the preferred one first.
void Defaults(Sandbox& box, const std::string& rel, const std::string& ids) {
    box.Write(rel, "[Default Applications]\ntext/html=" + ids + "\n");
}

TEST(FindBrowserProgram, AgainstFakeXdgTrees) {
    const LookupCase cases[] = {
        {"default in the user's list",
         [](Sandbox& b) {
             // A bare name is resolved through PATH, and the result is the program's path without
             // its arguments.
             Program(b, "webby");
             Desktop(b, "share/applications/webby.desktop", "webby --new %U");
             Defaults(b, "config/mimeapps.list", "webby.desktop;");
         },
         "bin/webby"},
        {"quoted absolute path with a blank",
         [](Sandbox& b) {
             b.Write("opt/My Web/run", "", true);
             // The list and the desktop file lie in different trees: an id found in one
             // directory's list may be served by another's applications. The quotes keep the blank
             // inside the path.
             Desktop(b, "data/applications/web.desktop", "\"" + b.Path("opt/My Web/run") + "\" %u");
             Defaults(b, "etcxdg/mimeapps.list", "web.desktop");
         },
         "opt/My Web/run"},
        {"id found in a vendor subdirectory",
         [](Sandbox& b) {
             Program(b, "webby");
             // An id writes a subdirectory with a dash, so vendor-web.desktop stands for
             // vendor/web.desktop.
             Desktop(b, "share/applications/vendor/web.desktop", "webby");
             Defaults(b, "share/applications/mimeapps.list", "vendor-web.desktop");
         },
         "bin/webby"},
        {"desktop list before the plain one, user's before the system's",
         [](Sandbox& b) {
             // The names are matched in lower case. The user's gnome list wins over the system's
             // kde list although KDE comes first here, so the directory counts before the order of
             // desktops.
             b.Set("XDG_CURRENT_DESKTOP", "KDE:GNOME");
             for (const char* name : {"one", "two", "three"}) {
                 Program(b, name);
                 Desktop(b, std::string("share/applications/") + name + ".desktop", name);
             }
             Defaults(b, "etcxdg/kde-mimeapps.list", "three.desktop");
             Defaults(b, "config/mimeapps.list", "two.desktop");
             Defaults(b, "config/gnome-mimeapps.list", "one.desktop");
         },
         "bin/one"},
        {"unusable entries skipped for the next",
         [](Sandbox& b) {
             Program(b, "good");
             Desktop(b, "share/applications/good.desktop", "good");
             Desktop(b, "share/applications/gone.desktop", "gone-from-path");
             // The text/html line outside the defaults group and the text/xml line inside it must
             // be ignored. Of the three ids left, the first has no desktop file and the second
             // names a program that does not exist.
             b.Write("config/mimeapps.list",
                     "[Added Associations]\ntext/html=x.desktop\n[Default Applications]\n"
                     "text/xml=x.desktop\ntext/html=missing.desktop;gone.desktop;good.desktop\n");
         },
         "bin/good"},
        {"mimeinfo.cache when no list names one",
         [](Sandbox& b) {
             Program(b, "cached");
             Desktop(b, "share/applications/cached.desktop", "cached %u");
             b.Write("share/applications/mimeinfo.cache",
                     "[MIME Cache]\ntext/plain=x.desktop;\ntext/html=cached.desktop;\n");
         },
         "bin/cached"},
        {"no default application",
         [](Sandbox& b) {
             Program(b, "webby");
             Desktop(b, "share/applications/webby.desktop", "webby");
             // An installed browser is not enough: no list or cache names it for text/html.
             b.Write("config/mimeapps.list", "[Default Applications]\ntext/plain=webby.desktop\n");
         },
         ""},
        {"desktop file without Exec",
         [](Sandbox& b) {
             Program(b, "webby");
             // The Exec line belongs to another group and must not be taken for the entry's own.
             b.Write("share/applications/webby.desktop",
                     "[Desktop Entry]\nName=B\n[Other]\nExec=webby\n");
             Defaults(b, "config/mimeapps.list", "webby.desktop");
         },
         ""},
        {"program not on PATH",
         [](Sandbox& b) {
             Desktop(b, "share/applications/webby.desktop", "kestrel-no-such-browser %u");
             Defaults(b, "config/mimeapps.list", "webby.desktop");
         },
         ""},
        {"program not executable",
         [](Sandbox& b) {
             // Leaves out the executable flag that Program sets.
             b.Write("bin/webby", "");
             Desktop(b, "share/applications/webby.desktop", "webby");
             Defaults(b, "config/mimeapps.list", "webby.desktop");
         },
         ""},
        {"program only in a relative PATH entry",
         [](Sandbox& b) {
             // With the current directory moved into the sandbox, "bin" would lead to the program.
             // The empty result shows that relative PATH entries are passed over.
             b.Set("PATH", "bin:/usr/bin:/bin");
             std::filesystem::current_path(b.Path(""));
             Program(b, "webby");
             Desktop(b, "share/applications/webby.desktop", "webby");
             Defaults(b, "config/mimeapps.list", "webby.desktop");
         },
         ""},
        {"a wrapper's program counts",
         [](Sandbox& b) {
             // Only the first word is looked up, so env is accepted although the browser behind it
             // does not exist. This case needs a machine with env in /usr/bin.
             Desktop(b, "share/applications/web.desktop", "env VAR=1 /no/such/browser %u");
             Defaults(b, "config/mimeapps.list", "web.desktop");
         },
         "/usr/bin/env"},
        {"malformed Exec skipped for the next",
         [](Sandbox& b) {
             Program(b, "good");
             Desktop(b, "share/applications/good.desktop", "good");
             Desktop(b, "share/applications/bad.desktop", "\"good %u");
             Defaults(b, "config/mimeapps.list", "bad.desktop;good.desktop");
         },
         "bin/good"},
        {"hidden desktop file",
         [](Sandbox& b) {
             Program(b, "webby");
             // The hidden file settles the id: the visible file of the same name under share/ does
             // not take its place.
             b.Write("data/applications/webby.desktop",
                     "[Desktop Entry]\nHidden=true\nExec=webby\n");
             Desktop(b, "share/applications/webby.desktop", "webby");
             Defaults(b, "config/mimeapps.list", "webby.desktop");
         },
         ""},
    };
    // The current directory belongs to the whole process, and one case changes it.
    const auto cwd = std::filesystem::current_path();
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        Sandbox box;
        c.setup(box);
        const std::string expected = *c.pszExpected == '/' ? c.pszExpected
                                     : *c.pszExpected      ? box.Path(c.pszExpected)
                                                           : "";
        EXPECT_EQ(FindBrowserProgram(), expected);
        // Reached after a mismatch too, since EXPECT_EQ does not leave the function. It runs
        // before box goes out of scope, so the process is no longer inside the sandbox by then.
        std::filesystem::current_path(cwd);
    }
}

// The refused forms would add a header line or a second recipient, carry a display name, begin
// like a command-line option, or lack one side of a single @.
TEST(MailAddress, OnlyPlainAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"kestrel@velmora.example", true},
        {"first.last+tag@mail.velmora.example", true},
        {"a@b.example\nBcc: x@y.example", false},
        {"a@b.example, c@d.example", false},
        {"Name <a@b.example>", false},
        {"-oQ/tmp@b.example", false},
        {"a b@c.example", false},
        {"a@@b.example", false},
        {"@b.example", false},
        {"a@", false},
        {"", false},
    };
    for (const auto& [address, plain] : cases)
        EXPECT_EQ(IsPlainMailAddress(address), plain) << address;
    // A refused address gives no mail at all, not a mail without a recipient.
    EXPECT_EQ(ComposeMail("a@b.example\nBcc: x@y.example", "s", "t"), "");
}

TEST(ComposeMail, HeadersAndText) {
    // The text comes without a final line break and gets one.
    EXPECT_EQ(ComposeMail("kestrel@velmora.example", "Hello", "Line one\nLine two"),
              "To: kestrel@velmora.example\n"
              "Subject: Hello\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=UTF-8\n"
              "Content-Transfer-Encoding: quoted-printable\n"
              "\n"
              "Line one\nLine two\n");
}

TEST(ComposeMail, SubjectCannotAddHeaders) {
    const std::string mail = ComposeMail("a@b.example", "Hi\r\nBcc: x@y.example\n\nbody", "text\n");
    // Each run of line breaks is one space, so the words stay apart.
    EXPECT_NE(mail.find("\nSubject: Hi Bcc: x@y.example body\n"), std::string::npos);
    EXPECT_EQ(mail.find("\nBcc:"), std::string::npos);
    // The first blank line must be the one that ends the headers. Its second line break is also
    // the one before "text", so both searches meet at the same position.
    EXPECT_EQ(mail.find("\n\n") + 1, mail.find("\ntext\n"));  // the text follows the headers
}

// Every line of an encoded subject: an encoded word of at most 75 characters holding whole
// UTF-8 characters; decoded and joined, the subject without its line breaks.
std::string DecodeSubject(const std::string& strValue) {
    std::string decoded;
    std::stringstream lines(strValue);
    std::string line;
    while (std::getline(lines, line)) {
        // A folded header continues with a blank, which is not part of the encoded word.
        if (!line.empty() && line[0] == ' ')
            line.erase(0, 1);
        EXPECT_LE(line.size(), 75u) << line;
        EXPECT_EQ(line.rfind("=?UTF-8?B?", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "?=") << line;
        // The opening mark is 10 characters and the closing one 2, hence size - 12: of the 16
        // characters in "=?UTF-8?B?QQ==?=", the 4 in the middle remain.
        const QByteArray word =
            QByteArray::fromBase64(QByteArray::fromStdString(line.substr(10, line.size() - 12)));
        // Qt replaces an incomplete UTF-8 sequence when it decodes, so a word that ends inside a
        // character does not come back as the same bytes.
        EXPECT_EQ(QString::fromUtf8(word).toUtf8(), word) << "a character split between words";
        decoded += word.toStdString();
    }
    return decoded;
}

TEST(EncodeSubject, NonAsciiAndLookalikesAsEncodedWords) {
    EXPECT_EQ(EncodeSubject("Plain subject, (with) signs!"), "Plain subject, (with) signs!");
    EXPECT_EQ(EncodeSubject("Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
    // A plain subject that looks like an encoded word has to be encoded itself, or the mail reader
    // would decode it and show something else.
    EXPECT_EQ(DecodeSubject(EncodeSubject("=?UTF-8?B?QQ==?=")), "=?UTF-8?B?QQ==?=");
    // A control character forces encoding even though it is ASCII.
    EXPECT_EQ(DecodeSubject(EncodeSubject("tab\there")), "tab\there");
}

// Long subjects in the composed mail: encoded lines within 76 characters, "Subject: " counted on
// the first, and no header line past 998; decoded, the subject as given.
TEST(ComposeMail, LongSubjectsFoldWithinTheLineLimits) {
    std::string wide;
    for (int i = 0; i < 85; ++i)
        wide += "äö€";  // 255 characters of 2 and 3 bytes
    const std::pair<std::string, std::string> cases[] = {
        {wide + "\r\n", wide + " "},
        {"é" + std::string(300, 'a'), "é" + std::string(300, 'a')},
        {std::string(989, 'p'), std::string(989, 'p')},  // "Subject: " and 989: 998
        {std::string(990, 'p'), std::string(990, 'p')},  // one more: encoded
    };
    for (const auto& [subject, expected] : cases) {
        const std::string mail = ComposeMail("a@b.example", subject, "t");
        std::stringstream headers(mail.substr(0, mail.find("\n\n")));
        for (std::string line; std::getline(headers, line);)
            EXPECT_LE(line.size(), 998u) << subject.size();
        // The search includes the line break before the name, and the + 1 steps over it, so lines
        // starts at "Subject: " itself.
        const size_t start = mail.find("\nSubject: ") + 1;
        const std::string lines = mail.substr(start, mail.find("\nMIME-Version:") - start);
        // Drops the 9 characters of "Subject: ". The folded lines after the first keep their
        // leading blank, which DecodeSubject removes.
        const std::string value = lines.substr(9);
        // The subject of 989 characters stays plain, as it just fits; the other three are encoded
        // and go on to the checks below.
        if (value.rfind("=?", 0) != 0) {
            EXPECT_EQ(value, expected);
            continue;
        }
        // Runs over lines, not value, so that the first line is measured with its header name:
        // that leaves 67 characters for its encoded word, against 75 on a continuation line after
        // its blank.
        std::stringstream folded(lines);
        for (std::string line; std::getline(folded, line);)
            EXPECT_LE(line.size(), 76u) << line;
        EXPECT_EQ(DecodeSubject(value), expected) << subject.size();
    }
    // The address has 996 characters, which with "To: " makes a line of 1000, past the limit of
    // 998, and the result is empty.
    EXPECT_EQ(ComposeMail("a@" + std::string(994, 'b'), "s", "t"), "");
}

// A line holds 76 characters including the "=" of a soft break, so 80 x's split after 75, while
// exactly 76 need no break. An escape is not split: after 74 x's, "=3D" would reach 77 and moves
// to the next line whole. A blank or tab is escaped only at the end of a line or of the text, and
// CR LF and a lone CR both become LF.
TEST(EncodeQuotedPrintable, AnyTextInShortLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=b", "a=3Db"},
        {"trailing \nblank\t", "trailing=20\nblank=09"},
        {"inner blank kept", "inner blank kept"},
        {"grüß", "gr=C3=BC=C3=9F"},
        {"crlf\r\nand\rcr", "crlf\nand\ncr"},
        {".\n", ".\n"},
        {std::string(80, 'x'), std::string(75, 'x') + "=\n" + std::string(5, 'x')},
        {std::string(76, 'x'), std::string(76, 'x')},
        {std::string(74, 'x') + "=", std::string(74, 'x') + "=\n=3D"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(EncodeQuotedPrintable(text), encoded) << text;
}

}  // namespace
