// Seals credentials for a call to the service's Connect, for tests and the demo: the protection binds the
// text to the folder of the program that seals it, so this tool lives in the program folder beside the
// service. The password is read from standard input, exactly as it comes (no line break is taken off),
// so that it never shows in the process list:
//
//   printf %s "$password" | QuelmarSeal <user name>
//   QuelmarSeal --help
//
// Prints the credentials text on one line (the service ignores line breaks in it); exit 1 on failure.

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "Quelmar.Security.h"

using namespace Quelmar;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const char* usage = "usage: printf %s PASSWORD | QuelmarSeal USER\n"
                        "Prints the credentials for the service's Connect, sealed with the machine key of "
                        "$QUELMAR_ROOT/var/lib/Quelmar/machine.key.\n";
    if (args.size() == 2 && args[1] == QLatin1String("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (args.size() != 2 || args[1].isEmpty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        std::fprintf(stderr, "QuelmarSeal: cannot read standard input\n");
        return 1;
    }
    const QString password = QString::fromUtf8(in.readAll());
    QString text;
    if (!TCryptoHelper::EncryptCredentials(args[1], password, text) || text.isEmpty()) {
        std::fprintf(stderr, "QuelmarSeal: cannot seal the credentials (is the machine key readable?)\n");
        return 1;
    }
    text.remove(u'\r').remove(u'\n');
    std::printf("%s\n", qPrintable(text));
    return 0;
}
