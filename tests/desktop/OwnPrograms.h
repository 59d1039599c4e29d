#pragma once
// The manager and the tray from a folder of the test's own: a tray that ends kills every manager of its
// folder, and the tests run side by side.

#include <QFile>
#include <QTemporaryDir>

#include "DesktopSession.h"

namespace Quelmar::Testing {

struct TOwnPrograms {
    QTemporaryDir Programs;
    bool Copied = false;
    TOwnPrograms() {
        Copied =
            QFile::copy(QStringLiteral(QUELMAR_BINARY_DIR "/bin/Quelmar"), Programs.path() + "/Quelmar") &&
            QFile::copy(QStringLiteral(QUELMAR_BINARY_DIR "/bin/QuelmarTray"),
                        Programs.path() + "/QuelmarTray");
    }
    TDesktopSession::TOptions Options() const {
        TDesktopSession::TOptions options;
        options.ProgramFolder = Programs.path();
        return options;
    }
};

} // namespace Quelmar::Testing
