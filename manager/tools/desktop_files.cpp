// Writes the manager's desktop files from the sources the system has: the desktop entry with the launcher's
// tasks, the application's icon in the hicolor theme under the entry's id (32 and 48 pixels), one
// "<code>.ico" per country of the country table from the Debian flag pictures (16, 32 and 48 pixels), and
// the two sounds under their event ids.
//
//   QuelmarDesktopFiles --program <path of Quelmar> --applications <folder> --icons-theme <folder>
//                       --icons <folder> --sounds <folder>
//
// Any folder left out is not written. Ends with 1 and a message on the first file that cannot be written.

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QtEndian>
#include <cmath>
#include <cstdio>

#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.FMX.TaskBar.Desktop.h"
#include "Quelmar.GeoLocation.Core.h"
#include "dmFlags.h"

using namespace Quelmar;

namespace {

int Fail(const QString& message) {
    std::fprintf(stderr, "QuelmarDesktopFiles: %s\n", qPrintable(message));
    return 1;
}

bool Save(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A short tone as 16-bit mono PCM in a WAV file: rising for connected, falling for disconnected.
QByteArray Tone(double from, double to) {
    constexpr int Rate = 22050;
    constexpr int Samples = Rate / 4;
    QByteArray pcm(Samples * 2, '\0');
    double phase = 0;
    for (int i = 0; i < Samples; ++i) {
        const double t = static_cast<double>(i) / Samples;
        phase += 2 * M_PI * (from + (to - from) * t) / Rate;
        // A soft start and end, so the tone does not click.
        const double envelope = std::sin(M_PI * t);
        qToLittleEndian<qint16>(static_cast<qint16>(8000 * envelope * std::sin(phase)), pcm.data() + 2 * i);
    }
    QByteArray wav("RIFF");
    auto u32 = [&wav](quint32 v) { wav.append(reinterpret_cast<const char*>(&(v = qToLittleEndian(v))), 4); };
    auto u16 = [&wav](quint16 v) { wav.append(reinterpret_cast<const char*>(&(v = qToLittleEndian(v))), 2); };
    u32(36 + pcm.size());
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(Rate);
    u32(Rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(pcm.size());
    return wav + pcm;
}

Variant Default(TConfigItemID item) {
    static const auto defaults = [] {
        auto config = std::make_shared<TDefaultConfig>(std::make_shared<TNullValueConfig>(nullptr));
        config->Initialize();
        return config;
    }();
    return defaults->GetValue(item);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString program, applications, iconsTheme, icons, sounds;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString& option = args[i];
        const QString& value = args[i + 1];
        if (option == QLatin1String("--program"))
            program = value;
        else if (option == QLatin1String("--applications"))
            applications = value;
        else if (option == QLatin1String("--icons-theme"))
            iconsTheme = value;
        else if (option == QLatin1String("--icons"))
            icons = value;
        else if (option == QLatin1String("--sounds"))
            sounds = value;
        else
            return Fail(QStringLiteral("unknown option %1").arg(option));
    }
    if (args.size() % 2 == 0) return Fail(QStringLiteral("an option without its value"));

    const QString id = Default(TConfigItemID::AppUI_UserModelID).ToString();
    if (!applications.isEmpty()) {
        if (program.isEmpty()) return Fail(QStringLiteral("--applications needs --program"));
        const QList<TJumpListItem> tasks = {
            {QStringLiteral("Connect to latest"), {QStringLiteral("/Connect")}, {}},
            {QStringLiteral("Disconnect"), {QStringLiteral("/Disconnect")}, {}}};
        try {
            TDesktopEntry::Write(QDir(applications).filePath(id + QStringLiteral(".desktop")),
                                 TJumpList::Entry(id, program, tasks, {}));
        } catch (const std::exception& e) {
            return Fail(QString::fromUtf8(e.what()));
        }
    }
    if (!iconsTheme.isEmpty()) {
        const QImage icon(QStringLiteral(":/images/Quelmar.png"));
        if (icon.isNull()) return Fail(QStringLiteral("no application icon among the resources"));
        for (const int size : {32, 48}) {
            const QString path =
                QDir(iconsTheme).filePath(QStringLiteral("hicolor/%1x%1/apps/%2.png").arg(size).arg(id));
            QByteArray png;
            QBuffer buffer(&png);
            if (!buffer.open(QIODevice::WriteOnly) ||
                !icon.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .save(&buffer, "PNG") ||
                !Save(path, png))
                return Fail(QStringLiteral("cannot write %1").arg(path));
        }
    }
    if (!icons.isEmpty()) {
        TDMFlags flags;
        // Rows 0 and 1 are the unknown country and the private servers: no country of their own.
        for (int row = 2; row < CountryCount; ++row) {
            const QString code = CountryCodeToString(Countries[row].ISOCode).toLower();
            QImageReader reader(TDMFlags::FlagFile(flags.GetCountryFlagIndex(code)));
            const QImage flag = reader.read();
            if (flag.isNull())
                return Fail(QStringLiteral("no picture for %1: %2").arg(code, reader.errorString()));
            QList<QImage> images;
            for (const int size : {16, 32, 48})
                images << flag.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QByteArray data = IcoFileData(images);
            if (data.isEmpty() || !Save(QDir(icons).filePath(code + QStringLiteral(".ico")), data))
                return Fail(QStringLiteral("cannot write the icon of %1").arg(code));
        }
    }
    if (!sounds.isEmpty()) {
        const QString connected = Default(TConfigItemID::ConnectedSoundEvent).ToString();
        const QString disconnected = Default(TConfigItemID::DisconnectedSoundEvent).ToString();
        if (!Save(QDir(sounds).filePath(connected + QStringLiteral(".wav")), Tone(660, 990)) ||
            !Save(QDir(sounds).filePath(disconnected + QStringLiteral(".wav")), Tone(990, 660)))
            return Fail(QStringLiteral("cannot write the sounds into %1").arg(sounds));
    }
    return 0;
}
