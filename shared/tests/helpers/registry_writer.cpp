// Rewrites one registry value in a loop, for the tests of torn and interrupted writes.
// registry_writer <value name> <size in characters> [<rounds>]
// Each round writes the value as <size> copies of one letter, cycling A..Z; 0 rounds means forever.

#include <QString>
#include <cstdio>
#include <cstdlib>

#include "RegistryEx.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: registry_writer <name> <size> [<rounds>]\n");
        return 2;
    }
    const QString name = QString::fromUtf8(argv[1]);
    const long size = std::atol(argv[2]);
    const long rounds = argc > 3 ? std::atol(argv[3]) : 0;
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(QStringLiteral("Software\\Quelmar"), true)) {
        std::fprintf(stderr, "cannot open the key\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (long i = 0; rounds == 0 || i < rounds; ++i)
        reg.WriteString(name, QString(size, QChar(char16_t(u'A' + i % 26))));
    return 0;
}
