// SPDX-License-Identifier: MIT
// Process start over posix_spawn.
#include "process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

// Starts programs through posix_spawn, either left to run on their own or fed a string through a
// pipe and waited for. Both ways share the argument array, the signal attributes and the wait for
// the child's end. With a pipe the order counts: spawn, close the read end, write, close the write
// end, wait.
extern char** environ;

namespace {

// The pointers borrow the strings' own buffers, so argv must stay alive and unchanged until the
// spawn returns; the null pointer ends the array.
std::vector<char*> ArgPointers(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    for (const std::string& arg : argv)
        ptrs.push_back(const_cast<char*>(arg.c_str()));
    ptrs.push_back(nullptr);
    return ptrs;
}

// The child starts with no signal blocked and every signal at its default action, whatever the
// calling thread has blocked or the program ignores.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&m_attr);
        sigset_t set;
        sigemptyset(&set);
        posix_spawnattr_setsigmask(&m_attr, &set);
        sigfillset(&set);
        sigdelset(&set, SIGKILL);
        sigdelset(&set, SIGSTOP);
        posix_spawnattr_setsigdefault(&m_attr, &set);
        posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

// A child ended by a signal gives -1, as does a failed wait; an interrupted wait starts again.
int WaitExitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes everything, or stops when the reader has gone. SIGPIPE is held back on this thread
// while writing, and one raised by the write is taken out again, so a program that ends
// without reading cannot end this one.
void WriteAll(int fd, const std::string& strData) {
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Blocked first, then looked at: a SIGPIPE already pending here was not raised by these writes
    // and must stay pending.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigpending(&pending);
    const bool bWasPending = sigismember(&pending, SIGPIPE) == 1;

    size_t done = 0;
    bool bBroken = false;
    while (done < strData.size()) {
        const ssize_t n = write(fd, strData.data() + done, strData.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            bBroken = errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The signal is taken out before the old mask returns, or it could be delivered then; the zero
    // timeout means no waiting.
    if (bBroken && !bWasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

}  // namespace

bool StartDetached(const std::string& strProgram, const std::vector<std::string>& argv) {
    if (argv.empty())
        return false;
    SpawnAttributes attr;
    std::vector<char*> args = ArgPointers(argv);
    pid_t pid = 0;
    if (posix_spawnp(&pid, strProgram.c_str(), nullptr, attr.get(), args.data(), environ) != 0)
        return false;
    std::thread([pid] { WaitExitStatus(pid); }).detach();
    return true;
}

int RunWithInput(const std::string& strProgram, const std::vector<std::string>& argv,
                 const std::string& strInput) {
    if (argv.empty())
        return -1;
    int fds[2];
    // Without O_CLOEXEC the child would inherit the write end and never see the end of its input;
    // the copy made by dup2 does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    SpawnAttributes attr;
    std::vector<char*> args = ArgPointers(argv);
    pid_t pid = 0;
    const int err =
        posix_spawn(&pid, strProgram.c_str(), &actions, attr.get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this read end closed, writing to a child that has gone fails with EPIPE instead of
    // blocking on a full pipe.
    close(fds[0]);
    if (err != 0) {
        close(fds[1]);
        return -1;
    }
    WriteAll(fds[1], strInput);
    // Closing gives the child its end of input; waiting first could leave both sides waiting
    // forever.
    close(fds[1]);
    return WaitExitStatus(pid);
}
