#pragma once
// The start of the service benchmarks: the service program on the end-to-end session (the lab's client
// namespace, a temporary QUELMAR_ROOT, a private bus that activates the built QuelmarSvc), with the fake
// provider on loopback answering the public address ("ip.txt") and the load list ("load.txt"). Made before
// any thread starts; where it cannot be made, Unavailable says why, for each benchmark to skip with.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusMetaType>
#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <memory>
#include <string>

#include "BenchCatalogue.h"
#include "FakeProvider.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "ServiceSession.h"
#include "TestSupport.h"

namespace Quelmar::Bench {

// The address the provider reports as the machine's public one.
inline const QString kPublicIP = QStringLiteral("198.18.7.7");

struct TServiceBench {
    std::unique_ptr<Testing::TServiceSession> Session;
    std::unique_ptr<Testing::TFakeProvider> Provider;
    QString Unavailable;
};

inline TServiceBench* GService = nullptr;

inline void StartServiceBench(TServiceBench& bench) {
    bench.Unavailable = Testing::TLab::Unavailable();
    if (!bench.Unavailable.isEmpty()) return;
    try {
        // The programs are the optimised tree's: bench/../bin.
        bench.Session = std::make_unique<Testing::TServiceSession>(
            QDir::cleanPath(Testing::TestBinFolder() + QStringLiteral("/../bin")));
        bench.Provider = std::make_unique<Testing::TFakeProvider>();
        bench.Provider->Put(QStringLiteral("ip.txt"), kPublicIP.toLatin1());
        bench.Provider->Put(QStringLiteral("load.txt"), {});
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        if (!reg.OpenKey(QStringLiteral("Software\\Quelmar"), true))
            throw Testing::ELabError(QStringLiteral("cannot open the settings"));
        reg.WriteString(QStringLiteral("PublicIPProviders"),
                        bench.Provider->Url(Testing::TProviderPort::Https, QStringLiteral("ip.txt")));
        reg.WriteString(QStringLiteral("ServerLoadProviders"),
                        bench.Provider->Url(Testing::TProviderPort::Https, QStringLiteral("load.txt")));
    } catch (const Exception& e) {
        bench.Unavailable = e.Message();
    } catch (const std::exception& e) {
        bench.Unavailable = QString::fromLocal8Bit(e.what());
    }
}

// The main of a service benchmark program.
inline int RunServiceBenchmarks(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    TServiceBench bench;
    StartServiceBench(bench);
    GService = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GService = nullptr;
    return 0;
}

// Skips the running benchmark with the reason (kept, since the library may hold on to the text).
inline void Skip(benchmark::State& state, const QString& why) {
    static std::string kept;
    kept = why.toStdString();
    state.SkipWithError(kept.c_str());
}

// The service's result of a call, or a bus error's text in Msg with code rcUndefined.
inline TCOMResult CallService(const QString& method, const QVariantList& args = {}) {
    const QDBusMessage reply = GService->Session->Call(method, args);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return TCOMResult{rcUndefined, reply.errorName() + QStringLiteral(": ") + reply.errorMessage(), {}};
    return qdbus_cast<TCOMResult>(reply.arguments().at(0));
}

// The benchmarks' profile with its server in the benchmarking range, 198.18.<a>.<b> (a different address
// for each of the first 62,500): nothing is ever sent to it.
inline QByteArray RangeProfile(int i, QByteArray& address, TCertificate certificate = TCertificate::Shared) {
    address = "198.18." + QByteArray::number(i / 250 % 250) + '.' + QByteArray::number(i % 250 + 1);
    QString profile = QString::fromLatin1(Profile(i, certificate));
    profile.replace(
        QRegularExpression(QStringLiteral("^remote [0-9.]+ "), QRegularExpression::MultilineOption),
        QStringLiteral("remote ") + QString::fromLatin1(address) + u' ');
    return profile.toLatin1();
}

// Replaces the profile folder's files by Count range profiles; Loads gets one load-list line for each.
// Written as WriteProfiles writes them, without waiting for the disk.
inline void WriteRangeProfiles(const QString& folder, int count, QByteArray& loads,
                               TCertificate certificate = TCertificate::Shared) {
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
    loads.clear();
    for (int i = 0; i < count; ++i) {
        QByteArray address;
        FileHelpers::ReplaceScratchFile(dir.filePath(ProfileName(i) + QStringLiteral(".ovpn")),
                                        RangeProfile(i, address, certificate));
        loads += address + ": " + QByteArray::number(i % 100) + '\n';
    }
}

} // namespace Quelmar::Bench
