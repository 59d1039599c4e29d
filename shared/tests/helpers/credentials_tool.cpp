// Protects or opens one text as a program of the system would, from the folder it was started in.
// credentials_tool [--as <uid>:<gid>] protect|open <text>
// Prints the resulting text on stdout; exit code 0 for True, 1 for False, 2 for a usage error.
// With --as (run as root) it first becomes that user and group, as a program started by that user would.

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Quelmar.Security.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    int arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "--as") == 0) {
        unsigned uid = 0, gid = 0;
        if (std::sscanf(argv[2], "%u:%u", &uid, &gid) != 2) return 2;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            std::perror("credentials_tool: cannot change user");
            return 2;
        }
        // Keeps the process inspectable after the switch, as the leak checker of the test build needs.
        ::prctl(PR_SET_DUMPABLE, 1);
        arg = 3;
    }
    if (argc != arg + 2) {
        std::fprintf(stderr, "usage: credentials_tool [--as <uid>:<gid>] protect|open <text>\n");
        return 2;
    }
    const bool protect = std::strcmp(argv[arg], "protect") == 0;
    if (!protect && std::strcmp(argv[arg], "open") != 0) return 2;
    QString text = QString::fromUtf8(argv[arg + 1]);
    const bool ok = protect ? TCryptoHelper::ProtectString(text) : TCryptoHelper::UnprotectString(text);
    const QByteArray out = text.toUtf8();
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return ok ? 0 : 1;
}
