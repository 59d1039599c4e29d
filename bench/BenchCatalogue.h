#pragma once
// The benchmarks' catalogue: 5,000 profiles of the usual shape, named by place and number.

#include <QByteArray>
#include <QDir>
#include <QString>

#include "FileHelpers.h"

namespace Quelmar::Bench {

constexpr int kProfiles = 5000;

// A profile of the usual shape: options, an inline certificate, a few markers.
inline QByteArray Profile(int i) {
    QByteArray p = "client\r\ndev tun\r\nproto udp\r\nremote 10." + QByteArray::number(i / 250 % 250) + "." +
                   QByteArray::number(i % 250) +
                   ".1 1194\r\nresolv-retry infinite\r\nnobind\r\n"
                   "persist-key\r\npersist-tun\r\nremote-cert-tls server\r\ncipher AES-256-GCM\r\nverb 3\r\n";
    if (i % 7 == 0) p += "#load 6\r\n";
    if (i % 11 == 0) p += "#stunnel\r\n";
    p += "<ca>\r\n-----BEGIN CERTIFICATE-----\r\n";
    for (int line = 0; line < 24; ++line)
        p += QByteArray(64, char('A' + (i + line) % 26)) + "\r\n";
    p += "-----END CERTIFICATE-----\r\n</ca>\r\n";
    return p;
}

inline const char* const kPlaces[] = {"Germany-Frankfurt", "Netherlands-Amsterdam", "US-NewYork",
                                      "UK-London",         "Sweden-Stockholm",      "Japan-Tokyo",
                                      "France-Paris",      "Canada-Toronto"};

inline QString ProfileName(int i) {
    return QStringLiteral("%1-%2").arg(QLatin1String(kPlaces[i % 8])).arg(i);
}

inline void WriteProfiles(const QString& folder, int count = kProfiles) {
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i)
        FileHelpers::ReplaceFile(QDir(folder).filePath(ProfileName(i) + QStringLiteral(".ovpn")), Profile(i));
}

} // namespace Quelmar::Bench
