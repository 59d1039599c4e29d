#pragma once
// The ANSI code page of the platform the system was designed for, windows-1252. Files written without a
// byte-order mark use it. The conversion is exact both ways: the five bytes that windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value, so any bytes read and
// written again come out unchanged.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace Quelmar {

QString FromAnsi(QByteArrayView bytes);
// A character that the code page cannot hold becomes "?", as the platform's own conversion does.
QByteArray ToAnsi(QStringView text);

} // namespace Quelmar
