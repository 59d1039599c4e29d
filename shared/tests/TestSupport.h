#pragma once
// Small helpers shared by the test programs.

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace Quelmar::Testing {

// Bounds the waits of a test that went wrong, so it fails instead of hanging; no test relies on it.
inline constexpr int Guard = 30000;

// Serves the main thread's queue until the condition holds or the guard time has passed.
template <class Pred> bool ProcessEventsUntil(Pred done, int guardMs = Guard) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// A fresh QUELMAR_ROOT for one test; restored when it goes.
class ScopedRoot {
public:
    ScopedRoot() {
        const char* old = std::getenv("QUELMAR_ROOT");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        ::setenv("QUELMAR_ROOT", FDir.path().toUtf8().constData(), 1);
    }
    ~ScopedRoot() {
        if (FHadOld)
            ::setenv("QUELMAR_ROOT", FOld.c_str(), 1);
        else
            ::unsetenv("QUELMAR_ROOT");
    }
    QString Path() const { return FDir.path(); }

private:
    QTemporaryDir FDir;
    bool FHadOld = false;
    std::string FOld;
};

// The folder of the running test program, where the helper programs are built.
inline QString TestBinFolder() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

// The argument vector of a child program (program first, then args), owned while the object lives.
class TArgv {
public:
    TArgv(const QString& program, const QStringList& args) {
        FBytes.push_back(QFile::encodeName(program));
        for (const QString& a : args)
            FBytes.push_back(a.toUtf8());
        for (QByteArray& b : FBytes)
            FPointers.push_back(b.data());
        FPointers.push_back(nullptr);
    }
    char** Get() { return FPointers.data(); }

private:
    std::vector<QByteArray> FBytes;
    std::vector<char*> FPointers;
};

// Bytes from a list of byte values, for byte-exact expectations.
inline QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values)
        b.append(static_cast<char>(v));
    return b;
}

} // namespace Quelmar::Testing
