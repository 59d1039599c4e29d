#include "Quelmar.NetworkState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "FileHelpers.h"
#include "Paths.h"

namespace Quelmar {

TNetworkStateLedger::TNetworkStateLedger() : TNetworkStateLedger(Paths::NetworkStateFile()) {}

TNetworkStateLedger::TNetworkStateLedger(QString path) : FPath(std::move(path)) {}

void TNetworkStateLedger::Load() {
    if (FLoaded) return;
    FLoaded = true;
    FData = Json::object();
    QFileInfo entry(FPath);
    if (!entry.exists() && !entry.isSymLink()) return;
    try {
        Json data = ParseJson(QString::fromUtf8(FileHelpers::ReadFile(FPath, false, MaxLedgerBytes)));
        if (!data.is_object()) throw EJsonError(QStringLiteral("not a JSON object"));
        FData = std::move(data);
    } catch (const Exception& e) {
        SetAside(e.Message());
    }
}

void TNetworkStateLedger::SetAside(const QString& reason) {
    const QString bad = FPath + QStringLiteral(".bad");
    // rename() moves a link itself, never its target.
    const bool moved =
        std::rename(QFile::encodeName(FPath).constData(), QFile::encodeName(bad).constData()) == 0;
    const QString outcome =
        moved ? QStringLiteral("set aside as ") + bad
              : QStringLiteral("could not be set aside: ") + QString::fromLocal8Bit(std::strerror(errno));
    if (FLog)
        FLog->Error(
            QStringLiteral("Unreadable network state ledger %1 (%2), %3").arg(FPath, reason, outcome));
}

Json TNetworkStateLedger::Section(const QString& name) const {
    const auto found = FData.find(ToJsonString(name));
    return found == FData.end() ? Json() : *found;
}

bool TNetworkStateLedger::SetSection(const QString& name, Json content) {
    StageSection(name, std::move(content));
    return Flush();
}

void TNetworkStateLedger::StageSection(const QString& name, Json content) {
    DeferSection(name, std::move(content));
    FStaged = true;
}

void TNetworkStateLedger::DeferSection(const QString& name, Json content) {
    Load();
    if (content.is_null())
        FData.erase(ToJsonString(name));
    else
        FData[ToJsonString(name)] = std::move(content);
}

bool TNetworkStateLedger::Flush() {
    if (!FStaged) return true;
    try {
        QDir().mkpath(QFileInfo(FPath).path());
        FileHelpers::ReplaceFile(
            FPath, QByteArray::fromStdString(FData.dump(2, ' ', false, Json::error_handler_t::replace)),
            0600);
        FStaged = false;
        return true;
    } catch (const Exception& e) {
        if (FLog) FLog->Error(QStringLiteral("Cannot write the network state ledger"), e);
        return false;
    }
}

std::optional<std::int64_t> LedgerInteger(const Json& value, std::int64_t min, std::int64_t max) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    const std::int64_t number = value.get<std::int64_t>();
    if (number < min || number > max) return std::nullopt;
    return number;
}

} // namespace Quelmar
