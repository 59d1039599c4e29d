#include "Quelmar.Stunnel.h"

#include <QDir>
#include <QFileInfo>

#include "Quelmar.ServiceLocator.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

const QString Foreground = QStringLiteral("foreground = yes");

bool IsAllowedOption(const QString& name) {
    static const QStringList allowed{
        QStringLiteral("client"),        QStringLiteral("accept"),     QStringLiteral("connect"),
        QStringLiteral("cert"),          QStringLiteral("key"),        QStringLiteral("CAfile"),
        QStringLiteral("CApath"),        QStringLiteral("verify"),     QStringLiteral("verifyChain"),
        QStringLiteral("verifyPeer"),    QStringLiteral("checkHost"),  QStringLiteral("checkIP"),
        QStringLiteral("sni"),           QStringLiteral("options"),    QStringLiteral("ciphers"),
        QStringLiteral("ciphersuites"),  QStringLiteral("sslVersion"), QStringLiteral("sslVersionMin"),
        QStringLiteral("sslVersionMax"), QStringLiteral("delay"),      QStringLiteral("retry")};
    return allowed.contains(name, Qt::CaseInsensitive) ||
           name.startsWith(QStringLiteral("TIMEOUT"), Qt::CaseInsensitive);
}

// Server names become folder names: only a plain file name is used.
bool IsPlainServerName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name.contains(QLatin1String("..")) ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The last part of a path written with either kind of separator (configurations come from Windows too).
QString FileNamePart(const QString& path) {
    return path.mid(std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
}

} // namespace

// ---- TStunnelConfig ------------------------------------------------------------------------------------

bool TStunnelConfig::ParamMatches(int lineIndex, const QString& name) const {
    if (!InList(lineIndex)) return false;
    const QString& line = FProperties.at(lineIndex);
    const qsizetype separator = line.indexOf(NameValueSeparator());
    return separator >= 0 && line.left(separator).trimmed().compare(name.trimmed(), Qt::CaseInsensitive) == 0;
}

QStringList TStunnelConfig::RestrictOptions() {
    QStringList kept, removed;
    bool foregroundFirst = false;
    for (int i = 0; i < FProperties.size(); ++i) {
        const QString& line = FProperties.at(i);
        const QString text = line.trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char(';')) || text.startsWith(QLatin1Char('#')) ||
            (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))) {
            kept << line;
            continue;
        }
        const qsizetype separator = line.indexOf(NameValueSeparator());
        const QString name = separator < 0 ? QString() : line.left(separator).trimmed();
        if (i == 0 && line == Foreground) {
            foregroundFirst = true;
            kept << line;
        } else if (!name.isEmpty() && IsAllowedOption(name))
            kept << line;
        else
            removed << (name.isEmpty() ? QStringLiteral("line '%1'").arg(text)
                                       : QStringLiteral("option '%1'").arg(name));
    }
    if (foregroundFirst && removed.isEmpty()) return removed;
    if (!foregroundFirst) kept.prepend(Foreground);
    FProperties = kept;
    MarkChanged();
    return removed;
}

// ---- TStunnelProcessManager ----------------------------------------------------------------------------

std::shared_ptr<TStunnelProcessManager> TStunnelProcessManager::CreateInstance(const QString& ServerName,
                                                                               const QString& ConfigFile) {
    std::shared_ptr<TStunnelProcessManager> instance;
    Synchronize([&] {
        TContainer* container = Container();
        if (!container) throw EInvalidOperation(QStringLiteral("No container to create the stunnel process"));
        instance = container->Resolve<TStunnelProcessManager>();
    });
    instance->FServerName = ServerName;
    instance->FConfigFile = ConfigFile;
    return instance;
}

QString TStunnelProcessManager::GetExePath() {
    return FCfg->GetValue(TConfigItemID::StunnelApp).ToString();
}

QString TStunnelProcessManager::GetCommandLine() {
    return QLatin1Char('"') + FConfigFile + QLatin1Char('"');
}

QString TStunnelProcessManager::GetWorkingDir() {
    return QDir(FCfg->GetValue(TConfigItemID::AppTempPath).ToString()).filePath(FServerName);
}

void TStunnelProcessManager::Initialize() {
    FConfig = std::make_unique<TStunnelConfig>();
    TConsoleProcessManager::Initialize();
}

bool TStunnelProcessManager::DoStart() {
    PrepareConfig();
    return TConsoleProcessManager::DoStart();
}

void TStunnelProcessManager::Dispose() {
    FConfig.reset();
    TConsoleProcessManager::Dispose();
}

void TStunnelProcessManager::PrepareConfig() {
    if (!FConfig) FConfig = std::make_unique<TStunnelConfig>();
    FConfig->SetFileName(FConfigFile);
    QString cert = FConfig->GetParam(QStringLiteral("cert")).trimmed();
    const QFileInfo configFile(FConfigFile);
    if (cert.isEmpty()) cert = configFile.completeBaseName() + QStringLiteral(".pem");
    FConfig->SetParam(QStringLiteral("cert"), QDir(configFile.absolutePath()).filePath(FileNamePart(cert)));
    FConfig->DeleteParam(QStringLiteral("compression"));
    for (const QString& removed : FConfig->RestrictOptions())
        if (FLog) FLog->Warn(QStringLiteral("Stunnel configuration: removed %1").arg(removed));
    FConfig->Save();
}

// ---- TStunnelManager -----------------------------------------------------------------------------------

void TStunnelManager::LoadConfiguration(const QString& ServerName) {
    Cleanup();
    FServerName = ServerName;
    if (!IsPlainServerName(ServerName)) {
        FLog->Error(QStringLiteral("Stunnel: the server name is not a plain file name"));
        return;
    }
    const QString folder = QDir(FCfg->GetValue(TConfigItemID::AppTempPath).ToString()).filePath(ServerName);
    FConfigFile = QDir(folder).filePath(FCfg->GetValue(TConfigItemID::StunnelConfigFileName).ToString());
    if (!QFileInfo::exists(FConfigFile)) FSvc->GetStunnelConfig(ServerName);
}

void TStunnelManager::StartProcess() {
    FLog->Info(QStringLiteral("Starting Stunnel..."));
    try {
        const auto instance = TStunnelProcessManager::CreateInstance(FServerName, FConfigFile);
        instance->SetOnStart([weak = weak_from_this()](IProcessManager* sender) {
            if (auto self = weak.lock()) self->StunnelStarted(sender);
        });
        instance->SetOnTerminate([weak = weak_from_this()](IProcessManager* sender) {
            if (auto self = weak.lock()) self->StunnelTerminated(sender);
        });
        FStunnelInst = instance;
        if (!instance->Start()) throw Exception(QStringLiteral("Unknown error"));
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error starting Stunnel: ") + ExceptionMessage(e));
    }
}

void TStunnelManager::StopProcess() {
    const auto instance = FStunnelInst;
    if (!instance) return;
    FLog->Info(QStringLiteral("Stopping Stunnel..."));
    instance->Terminate();
}

void TStunnelManager::Cleanup() {
    auto released = std::exchange(FStunnelInst, nullptr);
    FServerName.clear();
    FConfigFile.clear();
    released.reset();
}

TStunnelConfig* TStunnelManager::Config() const {
    const auto* instance = dynamic_cast<TStunnelProcessManager*>(FStunnelInst.get());
    return instance ? instance->Config() : nullptr;
}

void TStunnelManager::StunnelStarted(IProcessManager*) {
    FLog->Info(QStringLiteral("Stunnel started"));
}

void TStunnelManager::StunnelTerminated(IProcessManager* Sender) {
    FLog->Info(QStringLiteral("Stunnel stopped"));
    // A late notification of a process manager released earlier must not release the current one.
    if (Sender && Sender == static_cast<IProcessManager*>(FStunnelInst.get())) Cleanup();
}

} // namespace Quelmar
