#pragma once
// Support for the tests of the shell helpers: child processes, environment variables and small files.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace Quelmar::Testing {

// Sets an environment variable (unsets it for a null value) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : FName(name) {
        if (const char* old = std::getenv(name)) FOld = old;
        FHadOld = std::getenv(name) != nullptr;
        if (value.isNull())
            ::unsetenv(name);
        else
            ::setenv(name, QFile::encodeName(value).constData(), 1);
    }
    ~ScopedEnv() {
        if (FHadOld)
            ::setenv(FName, FOld.constData(), 1);
        else
            ::unsetenv(FName);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* FName;
    QByteArray FOld;
    bool FHadOld = false;
};

// Writes a file, creating its folder.
inline void WriteFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(content);
}

// The content of a file; a null array when it cannot be read.
inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A child process started by a test, with its standard output on a pipe. Killed and reaped by its own pid
// when it goes.
class ChildProcess {
public:
    // Starts program (searched in PATH when it holds no "/") with the arguments; Pid() is 0 on failure.
    ChildProcess(const QString& program, const QStringList& args) {
        TArgv argv(program, args);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (::posix_spawnp(&FPid, argv.Get()[0], &actions, nullptr, argv.Get(), environ) != 0) FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        FOut = fds[0];
    }
    ~ChildProcess() {
        Kill();
        if (FOut >= 0) ::close(FOut);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return FPid; }

    // The next line of output without its line break; empty when none comes within the time.
    QString ReadLine(int timeoutMs = 10000) {
        for (;;) {
            if (const qsizetype nl = FBuffer.indexOf('\n'); nl >= 0) {
                const QString line = QString::fromUtf8(FBuffer.left(nl));
                FBuffer.remove(0, nl + 1);
                return line;
            }
            pollfd p{FOut, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return QString();
            char chunk[256];
            const ssize_t n = ::read(FOut, chunk, sizeof chunk);
            if (n <= 0) return QString();
            FBuffer.append(chunk, n);
        }
    }

    // Waits for the end; the wait status, or -1 when there is no child.
    int Wait() {
        if (FPid <= 0) return -1;
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = 0;
        return status;
    }

    void Kill() {
        if (FPid > 0) ::kill(FPid, SIGKILL);
        Wait();
    }

private:
    pid_t FPid = 0;
    int FOut = -1;
    QByteArray FBuffer;
};

} // namespace Quelmar::Testing
