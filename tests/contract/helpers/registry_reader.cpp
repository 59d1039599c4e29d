// Reads the settings store as the manager and the tray do, for the tests of who may read it.
// registry_reader <value name> <file>
// Prints "value <text>" (or "missing", or "no key" when the settings key cannot be opened), then "file ok" or
// "file <error>" for opening the file directly.

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "RegistryEx.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: registry_reader <value name> <file>\n");
        return 2;
    }
    const QString name = QString::fromUtf8(argv[1]);
    TRegistryEx reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(QStringLiteral("Software\\Quelmar")))
        std::printf("no key\n");
    else if (!reg.ValueExists(name))
        std::printf("missing\n");
    else
        std::printf("value %s\n", reg.ReadStringSmart(name).toUtf8().constData());
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    std::printf("file %s\n", fd >= 0 ? "ok" : std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 0;
}
