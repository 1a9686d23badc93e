// SPDX-License-Identifier: MIT
// The browser look-up over the XDG mime-application and desktop-entry files.
#include "browser_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace {

const char kHtmlType[] = "text/html";

// An unset variable and an empty one both give an empty string, so callers need one test. The null
// check matters because a std::string can't be built from a null pointer.
std::string Env(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz ? std::string(psz) : std::string();
}

// Empty parts are kept: "a;;b;" gives "a", "", "b" and "", and an empty input gives one empty
// part. Callers must skip the empty ones themselves.
std::vector<std::string> Split(const std::string& str, char chSep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = str.find(chSep, start);
        parts.push_back(str.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Taking off "\r" as well lets files with CRLF line ends read like any other.
std::string Trim(const std::string& str) {
    const size_t first = str.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return str.substr(first, str.find_last_not_of(" \t\r") - first + 1);
}

// The XDG base directories: a home directory, then a search list; relative entries are ignored.
std::vector<std::string> BaseDirs(const char* pszHome, const std::string& strHomeDefault,
                                  const char* pszList, const char* pszListDefault) {
    // The order is the precedence: the home directory comes first, so what is found there wins
    // over the search list.
    std::vector<std::string> dirs;
    std::string home = Env(pszHome);
    if (home.empty() || home[0] != '/')
        home = strHomeDefault;
    // Checked again because the default is itself empty when HOME is unset; the home directory is
    // then left out.
    if (!home.empty() && home[0] == '/')
        dirs.push_back(home);
    std::string list = Env(pszList);
    if (list.empty())
        list = pszListDefault;
    for (const std::string& dir : Split(list, ':'))
        if (!dir.empty() && dir[0] == '/')
            dirs.push_back(dir);
    return dirs;
}

// Stays empty without HOME, as the bare suffix would otherwise become an absolute path such as
// "/.config".
std::string HomeDir(const char* pszSub) {
    const std::string home = Env("HOME");
    return home.empty() ? std::string() : home + pszSub;
}

// stat follows symbolic links, so a link to a regular file counts; a path that can't be examined
// doesn't.
bool IsFile(const std::string& strPath) {
    struct stat st {};
    return stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& strPath) {
    struct stat st {};
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The values of one key of one group of a desktop-entry style file.
std::optional<std::string> ReadKey(const std::string& strPath, const std::string& strGroup,
                                   const std::string& strKey) {
    // A file that can't be opened yields no lines and ends in nullopt, the same as a missing key,
    // so callers needn't test for existence first.
    std::ifstream in(strPath);
    std::string line;
    bool bInGroup = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Any other header ends the group, so a key of the same name in a later group isn't
            // picked up.
            bInGroup = line == "[" + strGroup + "]";
            continue;
        }
        if (!bInGroup)
            continue;
        const size_t eq = line.find('=');
        // The whole key must match, so a translated "Name[de]" isn't taken for "Name".
        if (eq == std::string::npos || Trim(line.substr(0, eq)) != strKey)
            continue;
        // The first match wins. Only the first "=" separates, so "Exec=foo --url=%u" gives "foo
        // --url=%u".
        return Trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

// A desktop-file id names applications/<id>, or a subdirectory whose "/" became "-"
// (kde-foo.desktop may be kde/foo.desktop).
std::string FindDesktopFile(const std::string& strDir, const std::string& strId) {
    if (IsFile(strDir + "/" + strId))
        return strDir + "/" + strId;
    // Each dash is tried as a directory break, from the left, and the recursion does the same with
    // the rest. For "a-b-c.desktop" the order is a/b-c.desktop, a/b/c.desktop, then a-b/c.desktop.
    // The id gets shorter with each level, so the recursion ends.
    for (size_t dash = strId.find('-'); dash != std::string::npos;
         dash = strId.find('-', dash + 1)) {
        const std::string sub = strDir + "/" + strId.substr(0, dash);
        if (!IsDir(sub))
            continue;
        std::string found = FindDesktopFile(sub, strId.substr(dash + 1));
        if (!found.empty())
            return found;
    }
    return {};
}

// The entry of an installed desktop file whose program can start, else nullopt.
std::optional<BrowserEntry> EntryOfDesktopId(const std::vector<std::string>& dataDirs,
                                             const std::string& strId) {
    // An id is a name, not a path; a "/" in it could lead out of the applications directories.
    if (strId.empty() || strId.find('/') != std::string::npos)
        return std::nullopt;
    for (const std::string& dir : dataDirs) {
        const std::string path = FindDesktopFile(dir + "/applications", strId);
        if (path.empty())
            continue;
        // The first file found for an id is the one that counts, usable or not.
        if (ReadKey(path, "Desktop Entry", "Hidden").value_or("") == "true")
            return std::nullopt;
        const auto exec = ReadKey(path, "Desktop Entry", "Exec");
        // A successful split holds at least one word, which front() below relies on.
        const auto words = exec ? SplitExec(*exec) : std::nullopt;
        if (!words)
            return std::nullopt;
        BrowserEntry entry;
        entry.strProgram = ResolveOnPath(words->front());
        if (entry.strProgram.empty())
            return std::nullopt;
        // Stored as read, still escaped and quoted, because ExecCommand runs SplitExec on it
        // again.
        entry.strExec = *exec;
        entry.strDesktopFile = path;
        entry.strName = ReadKey(path, "Desktop Entry", "Name").value_or("");
        entry.strIcon = ReadKey(path, "Desktop Entry", "Icon").value_or("");
        return entry;
    }
    return std::nullopt;
}

// Tries the ids in list order and passes over those that can't be used. A closing ";" yields an
// empty id, which EntryOfDesktopId turns down.
std::optional<BrowserEntry> FirstUsable(const std::vector<std::string>& dataDirs,
                                        const std::string& strList, const std::string& strGroup) {
    const auto ids = ReadKey(strList, strGroup, kHtmlType);
    if (!ids)
        return std::nullopt;
    for (const std::string& id : Split(*ids, ';'))
        if (auto entry = EntryOfDesktopId(dataDirs, Trim(id)))
            return entry;
    return std::nullopt;
}

// The escapes that every desktop-file string value may hold.
std::string UnescapeString(const std::string& str) {
    std::string value;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] != '\\' || i + 1 == str.size()) {
            value += str[i];
            continue;
        }
        switch (str[++i]) {
            case 's':
                value += ' ';
                break;
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case '\\':
                value += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, since SplitExec needs to see pairs such
                // as \" in its own pass over quoted text.
                value += '\\';
                value += str[i];
                break;
        }
    }
    return value;
}

}  // namespace

// Two levels are undone in turn: first the string escapes, then the quoting. The result is nullopt
// for an unclosed quote or when there are no words, so a returned vector is never empty.
std::optional<std::vector<std::string>> SplitExec(const std::string& strExec) {
    const std::string value = UnescapeString(strExec);
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: a "" b gives three words, while a run of
    // spaces adds none.
    bool bInWord = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        if (ch == ' ' || ch == '\t' || ch == '\n') {
            if (bInWord)
                words.push_back(word);
            word.clear();
            bInWord = false;
            continue;
        }
        bInWord = true;
        if (ch != '"') {
            word += ch;
            continue;
        }
        // Starts past the opening quote and stops on the closing one, which the outer loop then
        // steps over. The word stays open, so --x="a b"c becomes the single word --x=a bc.
        for (++i;; ++i) {
            if (i == value.size())
                return std::nullopt;
            if (value[i] == '"')
                break;
            // Within quotes a backslash is dropped only before a double quote, backtick, dollar
            // sign or backslash; before anything else it is kept.
            if (value[i] == '\\' && i + 1 < value.size() &&
                std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos)
                ++i;
            word += value[i];
        }
    }
    if (bInWord)
        words.push_back(word);
    if (words.empty())
        return std::nullopt;
    return words;
}

// Builds the argument list by expanding the % codes after splitting, so an address or name with
// spaces stays one argument. "foo %u" gives foo and the address; "foo --new" gives foo, --new and
// the address. An empty vector means that there is no command.
std::vector<std::string> ExecCommand(const BrowserEntry& entry, const std::string& strAddress) {
    const auto words = SplitExec(entry.strExec);
    if (!words)
        return {};
    std::vector<std::string> command;
    bool bAddressGiven = false;
    for (const std::string& word : *words) {
        // Handled as a whole word because it turns into two arguments, or into none without an
        // icon.
        if (word == "%i") {
            if (!entry.strIcon.empty()) {
                command.push_back("--icon");
                command.push_back(entry.strIcon);
            }
            continue;
        }
        std::string arg;
        // A quoted "" is an empty argument of its own, not a dropped code.
        bool bOnlyDropped = !word.empty();
        for (size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '%' || i + 1 == word.size()) {
                arg += word[i];
                bOnlyDropped = false;
                continue;
            }
            const char code = word[++i];
            switch (code) {
                case 'u':
                case 'U':
                case 'f':
                case 'F':
                    // The address goes in once; later address codes expand to nothing, so "foo %u
                    // %U" still passes it a single time.
                    if (!bAddressGiven)
                        arg += strAddress;
                    // Must read bAddressGiven before the next line sets it: the first address code
                    // counts as content, a repeated one as dropped.
                    bOnlyDropped = bOnlyDropped && bAddressGiven;
                    bAddressGiven = true;
                    break;
                case 'c':
                    arg += entry.strName;
                    bOnlyDropped = false;
                    break;
                case 'k':
                    arg += entry.strDesktopFile;
                    bOnlyDropped = false;
                    break;
                case '%':
                    arg += '%';
                    bOnlyDropped = false;
                    break;
                default:
                    break;  // %d %D %n %N %v %m, %i within a word, and codes no one defines
            }
        }
        // Leaves out a word made up only of codes without a value, such as "%d", which would
        // otherwise reach the program as an empty argument.
        if (arg.empty() && bOnlyDropped)
            continue;
        command.push_back(arg);
    }
    // Tested before the address is appended, or the address would end up as the program to run.
    if (command.empty())
        return {};
    if (!bAddressGiven)
        command.push_back(strAddress);
    return command;
}

std::string ResolveOnPath(const std::string& strName) {
    const auto runnable = [](const std::string& path) {
        // The file test is needed because directories can carry execute permission too.
        return IsFile(path) && access(path.c_str(), X_OK) == 0;
    };
    // A name with a slash is taken as a path and returned unchanged, without a search of PATH.
    if (strName.find('/') != std::string::npos)
        return runnable(strName) ? strName : std::string();
    // Only absolute directories: an empty or relative entry would make the working directory
    // decide which program runs.
    for (const std::string& dir : Split(Env("PATH"), ':')) {
        if (dir.empty() || dir[0] != '/')
            continue;
        const std::string path = dir + "/" + strName;
        if (runnable(path))
            return path;
    }
    return {};
}

// Goes from the most specific source to the most general: the mimeapps.list files of the
// configuration directories, those of the data directories, and last the MIME caches. The first
// entry whose program can start is returned.
std::optional<BrowserEntry> FindBrowserEntry() {
    const std::vector<std::string> configDirs =
        BaseDirs("XDG_CONFIG_HOME", HomeDir("/.config"), "XDG_CONFIG_DIRS", "/etc/xdg");
    const std::vector<std::string> dataDirs = BaseDirs(
        "XDG_DATA_HOME", HomeDir("/.local/share"), "XDG_DATA_DIRS", "/usr/local/share:/usr/share");

    std::vector<std::string> desktops;
    for (const std::string& name : Split(Env("XDG_CURRENT_DESKTOP"), ':')) {
        if (name.empty() || name.find('/') != std::string::npos)
            continue;
        std::string lower;
        // Lowers ASCII letters only, whatever the locale, so "KDE" leads to "kde-mimeapps.list".
        for (const char ch : name)
            lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        desktops.push_back(lower);
    }
    std::vector<std::string> lists;
    // Within one directory the desktop's own lists come before the general one, in the order
    // XDG_CURRENT_DESKTOP gives.
    const auto addLists = [&](const std::string& dir) {
        for (const std::string& desktop : desktops)
            lists.push_back(dir + "/" + desktop + "-mimeapps.list");
        lists.push_back(dir + "/mimeapps.list");
    };
    for (const std::string& dir : configDirs)
        addLists(dir);
    for (const std::string& dir : dataDirs)
        addLists(dir + "/applications");

    for (const std::string& list : lists)
        if (auto entry = FirstUsable(dataDirs, list, "Default Applications"))
            return entry;
    // The caches only tell which programs handle the type, not which one was chosen, so they are
    // read after all default lists have failed.
    for (const std::string& dir : dataDirs)
        if (auto entry = FirstUsable(dataDirs, dir + "/applications/mimeinfo.cache", "MIME Cache"))
            return entry;
    return std::nullopt;
}

// Gives just the resolved program path, or an empty string when no usable browser is found.
std::string FindBrowserProgram() {
    const auto entry = FindBrowserEntry();
    return entry ? entry->strProgram : std::string();
}
