// SPDX-License-Identifier: MIT
// Starting programs without a shell, and handing mail to a stand-in sendmail.
#include <gtest/gtest.h>

#include <QString>

#include "mail_compose.h"
#include "mail_send.h"
#include "process_start.h"
#include "sandbox.h"

namespace {

TEST(StartDetached, ArgumentsPassVerbatimWithoutAShell) {
    Sandbox box;
    // A shell would split this at the blank and the semicolon, run touch and expand $(id). Started
    // directly, the program gets it as one argument.
    const std::string address = "http://x.example/a b;touch " + box.Path("pwned") + " $(id) '\"*";
    ASSERT_TRUE(StartDetached(KESTREL_RECORD_ARGS, {"WebBrowser", address}));
    EXPECT_EQ(box.WaitForBrowserArgs(), "WebBrowser\n" + address + "\n");
    // Meaningful only after the wait above, when the program is known to have run.
    EXPECT_FALSE(box.Exists("pwned"));
}

TEST(StartDetached, MissingProgramIsAFailure) {
    Sandbox box;
    // The failure must show in the return value, both for a full path and for a bare name.
    EXPECT_FALSE(StartDetached(box.Path("bin/none"), {"WebBrowser", "http://x/"}));
    EXPECT_FALSE(StartDetached("kestrel-no-such-program", {"WebBrowser", "http://x/"}));
}

TEST(RunWithInput, FeedsTheInputAndReportsTheExitStatus) {
    Sandbox box;
    box.InstallSendmail(0);
    // The first list element is the program's own name, so it is absent from the recorded
    // arguments. The line with a single dot must not end the input early.
    EXPECT_EQ(RunWithInput(box.Path("sendmail"), {"sendmail", "-oi", "-t"}, "line\n.\nend\n"), 0);
    EXPECT_EQ(box.Read("sendmail-args"), "-oi\n-t\n");
    EXPECT_EQ(box.Read("sendmail-input"), "line\n.\nend\n");

    box.InstallSendmail(3);
    EXPECT_EQ(RunWithInput(box.Path("sendmail"), {"sendmail"}, ""), 3);
    // -1 means the program could not be started, which no exit status can be confused with.
    EXPECT_EQ(RunWithInput(box.Path("no-such"), {"sendmail"}, "x"), -1);
}

TEST(RunWithInput, ProgramThatReadsNothingCannotEndTheCaller) {
    Sandbox box;
    // The script exits without reading its 1048576 bytes of input. Writing to a closed pipe raises
    // SIGPIPE, which by default ends the process, so getting 4 back shows that the caller
    // survived.
    box.Write("quits", "#!/bin/sh\nexit 4\n", true);
    // More than a pipe holds, so the write meets a closed pipe.
    EXPECT_EQ(RunWithInput(box.Path("quits"), {"quits"}, std::string(1 << 20, 'x')), 4);
}

TEST(FindSendmail, ChosenProgramOnly) {
    Sandbox box;
    EXPECT_EQ(FindSendmail(), "");  // a chosen one that is missing: no falling back
    box.Write("not-executable", "");
    // An existing file that cannot be executed is turned down like a missing one.
    box.Set("KESTREL_SENDMAIL", box.Path("not-executable"));
    EXPECT_EQ(FindSendmail(), "");
    box.InstallSendmail(0);
    EXPECT_EQ(FindSendmail(), box.Path("sendmail"));
}

TEST(SendMapiMail, HandsTheComposedMailToSendmail) {
    Sandbox box;
    box.InstallSendmail(0);
    EXPECT_TRUE(SendMapiMail("kestrel@velmora.example", QStringLiteral("Grüße"),
                             QStringLiteral("Hallo\nWelt"), nullptr));
    EXPECT_EQ(box.Read("sendmail-args"), "-oi\n-t\n");
    EXPECT_EQ(box.Read("sendmail-input"),
              ComposeMail("kestrel@velmora.example", "Grüße", "Hallo\nWelt"));
}

TEST(SendMapiMail, Failures) {
    Sandbox box;
    EXPECT_FALSE(SendMapiMail("kestrel@velmora.example", "s", "t", nullptr));  // no sendmail
    // Any nonzero status is a failure, even though the program did receive the mail.
    box.InstallSendmail(75);
    EXPECT_FALSE(SendMapiMail("kestrel@velmora.example", "s", "t", nullptr));
    EXPECT_TRUE(box.Exists("sendmail-input"));
    box.InstallSendmail(0);
    // Removed so that the last check speaks only for the call below, whose line break would
    // otherwise add a Bcc header.
    std::filesystem::remove(box.Path("sendmail-input"));
    EXPECT_FALSE(SendMapiMail("a@b.example\nBcc: x@y.example", "s", "t", nullptr));
    EXPECT_FALSE(box.Exists("sendmail-input"));  // not started for an address that is not plain
}

}  // namespace
