// A child process for the shell tests.
//   shell_child params ...        prints the pairs that GetParams reads from its own command line,
//                                 one "Key<TAB>Value" line each
//   shell_child args <file> ...   writes its remaining arguments to <file>, one per line, and exits
//   shell_child fds <file>        writes the numbers of its open descriptors to <file>, one per line
//   shell_child mutex <name>      takes the named lock, prints "held" or "refused", then waits to be killed
//   shell_child tree              starts a grandchild that waits, prints its pid, then waits to be killed
//   shell_child wait              waits to be killed

#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "ShellUtils.h"

using namespace Quelmar;

namespace {

[[noreturn]] void WaitForever() {
    for (;;)
        ::pause();
}

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "params") == 0) {
        for (const TCommandLinePair& p : TShell::GetParams())
            Print(p.Key + QLatin1Char('\t') + p.Value);
        return 0;
    }
    if (std::strcmp(mode, "args") == 0 && argc > 2) {
        QFile out(QString::fromLocal8Bit(argv[2]));
        if (!out.open(QIODevice::WriteOnly)) return 1;
        for (int i = 3; i < argc; ++i)
            out.write(QByteArray(argv[i]) + '\n');
        return 0;
    }
    if (std::strcmp(mode, "fds") == 0 && argc > 2) {
        QByteArray fds;
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return 1;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d))
                fds += QByteArray(e->d_name) + '\n';
        ::closedir(d);
        QFile out(QString::fromLocal8Bit(argv[2]));
        return out.open(QIODevice::WriteOnly) && out.write(fds) == fds.size() ? 0 : 1;
    }
    if (std::strcmp(mode, "mutex") == 0 && argc > 2) {
        Print(TShell::TrySetMutex(QString::fromLocal8Bit(argv[2])) ? QStringLiteral("held")
                                                                   : QStringLiteral("refused"));
        WaitForever();
    }
    if (std::strcmp(mode, "tree") == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) WaitForever();
        Print(QString::number(grandchild));
        WaitForever();
    }
    if (std::strcmp(mode, "wait") == 0) WaitForever();
    return 2;
}
