/*
 * Load reads the file once into FData, and a file that cannot be used is set aside. StageSection
 * and DeferSection change only that in-memory object, and only StageSection sets FStaged, which
 * marks that memory holds something the disk does not. SetSection and Flush write the whole object
 * at once. FlushAside writes it on its own thread, and Settle collects that write's outcome before
 * the next write or on destruction.
 */
#include "Quelmar.NetworkState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include "FileHelpers.h"
#include "Paths.h"

namespace Quelmar {

TNetworkStateLedger::TNetworkStateLedger() : TNetworkStateLedger(Paths::NetworkStateFile()) {}

TNetworkStateLedger::TNetworkStateLedger(QString path) : FPath(std::move(path)) {}

TNetworkStateLedger::~TNetworkStateLedger() {
    // Joins any background write before the future goes away; its failure can then only be logged.
    Settle();
}

void TNetworkStateLedger::Load() {
    if (FLoaded) return;
    // Set before reading, so a failed read is not retried and the ledger stays empty after being
    // set aside.
    FLoaded = true;
    FData = Json::object();
    QFileInfo entry(FPath);
    // A dangling link does not count as existing, so this check sends it on to the read, where it
    // fails and is set aside instead of being taken for a missing file.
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
    Load();
    // Content equal to memory stages nothing. After a failed write FStaged is still set, so the
    // disk still catches up.
    if (Section(name) == content) return;
    DeferSection(name, std::move(content));
    FStaged = true;
}

void TNetworkStateLedger::DeferSection(const QString& name, Json content) {
    Load();
    // Erasing the key makes Section return null again.
    if (content.is_null())
        FData.erase(ToJsonString(name));
    else
        FData[ToJsonString(name)] = std::move(content);
}

namespace {

// The failure's text, empty when the file was written.
QString WriteLedger(const QString& path, const QByteArray& bytes) {
    try {
        QDir().mkpath(QFileInfo(path).path());
        FileHelpers::ReplaceFile(path, bytes, 0600);
        return {};
    } catch (const Exception& e) {
        return e.Message();
    }
}

} // namespace

QByteArray TNetworkStateLedger::Bytes() const {
    // The replace handler keeps invalid UTF-8 in a string from throwing in the middle of a write.
    return QByteArray::fromStdString(FData.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool TNetworkStateLedger::Settle() {
    if (!FAside.valid()) return true;
    const QString failure = FAside.get();
    if (failure.isEmpty()) return true;
    // The failed background write's content is still in memory, so marking it staged lets the next
    // Flush write the whole object again.
    FStaged = true;
    if (FLog) FLog->Error(QStringLiteral("Cannot write the network state ledger: ") + failure);
    return false;
}

bool TNetworkStateLedger::Flush() {
    Settle();
    if (!FStaged) return true;
    const QString failure = WriteLedger(FPath, Bytes());
    if (!failure.isEmpty()) {
        if (FLog) FLog->Error(QStringLiteral("Cannot write the network state ledger: ") + failure);
        return false;
    }
    FStaged = false;
    return true;
}

void TNetworkStateLedger::FlushAside() {
    Settle();
    if (!FStaged) return;
    // Cleared before the write starts because Bytes() is a snapshot: anything staged later sets it
    // again, and a failure restores it through Settle.
    FStaged = false;
    FAside = std::async(std::launch::async, WriteLedger, FPath, Bytes());
}

std::optional<std::int64_t> LedgerInteger(const Json& value, std::int64_t min, std::int64_t max) {
    if (!value.is_number_integer()) return std::nullopt;
    // Reading such a value as int64 would wrap, so 2^64−1 would come back as −1 and could fall
    // inside the range.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    const std::int64_t number = value.get<std::int64_t>();
    if (number < min || number > max) return std::nullopt;
    return number;
}

} // namespace Quelmar
