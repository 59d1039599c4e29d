#pragma once
// The provider's web endpoints for tests: the helper program fake_provider with a test PKI made by the
// openssl command. The provider CA goes to Paths::ProviderCaFile() under the test's QUELMAR_ROOT, which the
// caller sets first. Listeners (each on a port of its own):
//   Http       plain HTTP
//   Https      the test CA's certificate for "localhost" and the address
//   Tls13      the same certificate, TLS 1.3 only
//   SecondCa   a certificate for the same names from a CA nobody trusts
//   WrongHost  the test CA's certificate for another host name
//   Expired    the test CA's certificate for the right names, expired
//   Hang       accepts and never answers (a TLS handshake never finishes)
//
// Usage:
//   TFakeProvider provider;                                  // loopback
//   provider.Put("dns.txt", "198.18.0.53\n");
//   provider.Answer("version.txt", "status 500");           // actions: see helpers/fake_provider.cpp
//   fetch provider.Url(TProviderPort::Https, "dns.txt");
//   provider.RequestedPaths();                               // what was asked for

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "FileHelpers.h"
#include "LabProcess.h"
#include "Paths.h"
#include "TestSupport.h"

namespace Quelmar::Testing {

enum class TProviderPort { Http, Https, Tls13, SecondCa, WrongHost, Expired, Hang };

// One request as the provider saw it.
struct TProviderRequest {
    QString Listener; // "http", "https", ...
    QString Line;     // "GET /dns.txt HTTP/1.1"
    QStringList Headers;
};

class TFakeProvider {
public:
    // Serves on Address (which the certificates name besides "localhost"), in the network namespace NetNs
    // ("ip netns" name) when given. Raises ELabError when openssl or the helper fails.
    explicit TFakeProvider(const QString& Address = QStringLiteral("127.0.0.1"), const QString& NetNs = {})
        : FAddress(Address) {
        MakePki();
        InstallCa();
        FileHelpers::ReplaceFile(RulesFile(), {});
        QDir().mkpath(Folder());
        QStringList args{TestBinFolder() + QStringLiteral("/fake_provider"),
                         "--root",
                         Folder(),
                         "--rules",
                         RulesFile(),
                         "--address",
                         Address,
                         "--http",
                         "http",
                         "--hang",
                         "hang"};
        const auto tls = [&](const char* option, const char* name, const QString& cert) {
            args << option << name << Pki(cert + ".crt") << Pki(cert + ".key");
        };
        tls("--https", "https", "server");
        tls("--tls13", "tls13", "server");
        tls("--https", "second-ca", "second");
        tls("--https", "wrong-host", "other");
        tls("--https", "expired", "expired");
        FProcess = std::make_unique<TLabProcess>(args, Pki("provider.log"), QString(), NetNs);
        if (!FProcess->WaitForOutput(QStringLiteral("ready"), std::chrono::seconds(20)))
            throw ELabError(QStringLiteral("fake_provider did not start: ") + FProcess->Output());
        for (const QString& line : FProcess->Output().split(u'\n'))
            if (line.startsWith(QLatin1String("listening ")))
                FPorts[line.section(u' ', 1, 1)] = line.section(u' ', 2, 2).toInt();
    }

    // The folder served; a path is a file below it.
    QString Folder() const { return FDir.filePath(QStringLiteral("www")); }
    void Put(const QString& Path, const QByteArray& Content) {
        const QString file = QDir(Folder()).filePath(Path);
        QDir().mkpath(QFileInfo(file).path());
        FileHelpers::ReplaceFile(file, Content);
    }
    // How the provider answers Path from now on (one action a path; an empty action restores the file).
    // Answer(Path, "hold") keeps the body of every request for Path until the next Answer for Path.
    void Answer(const QString& Path, const QString& Action) {
        FRules[Path] = Action;
        QByteArray text;
        for (const auto& [path, action] : FRules)
            if (!action.isEmpty()) text += (path + u' ' + action + u'\n').toUtf8();
        FileHelpers::ReplaceFile(RulesFile(), text);
    }

    // "http(s)://localhost:PORT/Path" on loopback, else with the address as host.
    QString Url(TProviderPort Which, const QString& Path) const {
        const QString host = FAddress == QLatin1String("127.0.0.1") ? QStringLiteral("localhost") : FAddress;
        return QStringLiteral("%1://%2:%3/%4")
            .arg(Which == TProviderPort::Http ? "http" : "https", host)
            .arg(Port(Which))
            .arg(Path);
    }
    int Port(TProviderPort Which) const {
        static const char* const names[] = {"http",       "https",   "tls13", "second-ca",
                                            "wrong-host", "expired", "hang"};
        return FPorts.at(QString::fromLatin1(names[int(Which)]));
    }

    std::vector<TProviderRequest> Requests() const {
        std::vector<TProviderRequest> requests;
        for (const QString& line : FProcess->Output().split(u'\n'))
            if (line.startsWith(QLatin1String("request ")))
                requests.push_back({line.section(u' ', 1, 1), line.section(u' ', 2).section(u'|', 0, 0),
                                    line.section(u'|', 1).split(u',', Qt::SkipEmptyParts)});
        return requests;
    }
    // The paths requested, in order, without the leading "/".
    QStringList RequestedPaths() const {
        QStringList paths;
        for (const TProviderRequest& r : Requests())
            paths << r.Line.section(u' ', 1, 1).mid(1);
        return paths;
    }
    // The whole output of the helper, for failure messages.
    QString Log() const { return FProcess->Output(); }

    // The test CA, the one Paths::ProviderCaFile() holds after construction.
    QString CaFile() const { return Pki(QStringLiteral("ca.crt")); }
    // A CA that issued only the SecondCa listener's certificate.
    QString SecondCaFile() const { return Pki(QStringLiteral("second-ca.crt")); }
    // Writes the test CA as the provider CA: a root-owned file 0644 in a folder 0755.
    void InstallCa() const {
        const QString file = Paths::ProviderCaFile();
        QDir().mkpath(QFileInfo(file).path());
        ::chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0755);
        QFile::remove(file);
        FileHelpers::ReplaceFile(file, FileHelpers::ReadFile(CaFile()));
        ::chmod(QFile::encodeName(file).constData(), 0644);
    }

private:
    QString Pki(const QString& name) const { return FDir.filePath(name); }
    QString RulesFile() const { return Pki(QStringLiteral("rules")); }

    void Run(const QStringList& args) const {
        QString output;
        if (RunCommand(args, &output) != 0)
            throw ELabError(
                QStringLiteral("making the provider's test PKI: %1: %2").arg(args.join(u' '), output));
    }

    void MakePki() {
        const QStringList newKey{
            "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        const QString names = QStringLiteral("subjectAltName=DNS:localhost,IP:") + FAddress;
        for (const char* ca : {"ca", "second-ca"})
            Run(newKey + QStringList{"-x509", "-days", "2", "-subj",
                                     QStringLiteral("/CN=Provider test %1").arg(ca), "-keyout",
                                     Pki(QString(ca) + ".key"), "-out", Pki(QString(ca) + ".crt")});
        const auto issue = [&](const QString& name, const QString& ca, const QString& commonName,
                               const QString& altNames) {
            Run(newKey + QStringList{"-x509", "-days", "2", "-subj", "/CN=" + commonName, "-keyout",
                                     Pki(name + ".key"), "-out", Pki(name + ".crt"), "-CA", Pki(ca + ".crt"),
                                     "-CAkey", Pki(ca + ".key"), "-addext",
                                     "basicConstraints=critical,CA:FALSE", "-addext",
                                     "extendedKeyUsage=serverAuth", "-addext", altNames});
        };
        issue("server", "ca", "localhost", names);
        issue("second", "second-ca", "localhost", names);
        issue("other", "ca", "other.example", "subjectAltName=DNS:other.example");
        // "openssl req" takes no dates in the past; "openssl ca" does, with a minimal configuration.
        FileHelpers::ReplaceFile(
            Pki("ca.cnf"), "[ca]\ndefault_ca = d\n[d]\ndatabase = " + QFile::encodeName(Pki("index.txt")) +
                               "\nnew_certs_dir = " + QFile::encodeName(FDir.path()) +
                               "\nserial = " + QFile::encodeName(Pki("serial")) +
                               "\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                               "[p]\ncommonName = supplied\n");
        FileHelpers::ReplaceFile(Pki("index.txt"), {});
        FileHelpers::ReplaceFile(Pki("serial"), "01\n");
        Run(newKey + QStringList{"-subj", "/CN=localhost", "-addext", names, "-keyout", Pki("expired.key"),
                                 "-out", Pki("expired.csr")});
        Run({"openssl", "ca", "-config", Pki("ca.cnf"), "-batch", "-notext", "-in", Pki("expired.csr"),
             "-cert", Pki("ca.crt"), "-keyfile", Pki("ca.key"), "-startdate", "20200101000000Z", "-enddate",
             "20200102000000Z", "-out", Pki("expired.crt")});
    }

    QTemporaryDir FDir;
    QString FAddress;
    std::map<QString, QString> FRules;
    std::map<QString, int> FPorts;
    std::unique_ptr<TLabProcess> FProcess;
};

} // namespace Quelmar::Testing
