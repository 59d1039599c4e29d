#pragma once
// The benchmarks' catalogue: 5,000 profiles (or as many as asked) of the usual shape, named by place and
// number.

#include <QByteArray>
#include <QDir>
#include <QString>
#include <cstdint>

#include "FileHelpers.h"

namespace Quelmar::Bench {

constexpr int kProfiles = 5000;

// Which certificate a profile carries inline: one of 26 texts that the profiles share (the catalogue keeps
// each text once for the process), or a text of its own, which nothing shares.
enum class TCertificate { Shared, Unique };

// The case's name in a verdict line.
inline const char* CertificateCase(TCertificate certificate) {
    return certificate == TCertificate::Shared ? "profiles sharing 26 certificate texts"
                                               : "a certificate of its own in every profile";
}

// A profile of the usual shape: options, an inline certificate, a few markers.
inline QByteArray Profile(int i, TCertificate certificate = TCertificate::Shared) {
    QByteArray p = "client\r\ndev tun\r\nproto udp\r\nremote 10." + QByteArray::number(i / 250 % 250) + "." +
                   QByteArray::number(i % 250) +
                   ".1 1194\r\nresolv-retry infinite\r\nnobind\r\n"
                   "persist-key\r\npersist-tun\r\nremote-cert-tls server\r\ncipher AES-256-GCM\r\nverb 3\r\n";
    if (i % 7 == 0) p += "#load 6\r\n";
    if (i % 11 == 0) p += "#stunnel\r\n";
    p += "<ca>\r\n-----BEGIN CERTIFICATE-----\r\n";
    std::uint64_t random = std::uint64_t(i) + 1;
    for (int line = 0; line < 24; ++line) {
        QByteArray text(64, char('A' + (i + line) % 26));
        if (certificate == TCertificate::Unique) {
            // Base64 letters from a generator seeded by the profile's number: the same size, no two alike.
            static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (char& c : text) {
                random = random * 6364136223846793005u + 1442695040888963407u;
                c = kBase64[random >> 58];
            }
        }
        p += text + "\r\n";
    }
    p += "-----END CERTIFICATE-----\r\n</ca>\r\n";
    return p;
}

inline const char* const kPlaces[] = {"Germany-Frankfurt", "Netherlands-Amsterdam", "US-NewYork",
                                      "UK-London",         "Sweden-Stockholm",      "Japan-Tokyo",
                                      "France-Paris",      "Canada-Toronto"};

inline QString ProfileName(int i) {
    return QStringLiteral("%1-%2").arg(QLatin1String(kPlaces[i % 8])).arg(i);
}

// A fixture, not the product's own write: no file waits for the disk, which for 20,000 profiles would take
// minutes before anything is timed.
inline void WriteProfiles(const QString& folder, int count = kProfiles,
                          TCertificate certificate = TCertificate::Shared) {
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i)
        FileHelpers::ReplaceScratchFile(QDir(folder).filePath(ProfileName(i) + QStringLiteral(".ovpn")),
                                        Profile(i, certificate));
}

} // namespace Quelmar::Bench
