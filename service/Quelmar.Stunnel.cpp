#include "Quelmar.Stunnel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>

#include "FileHelpers.h"
#include "IPHelpers.h"
#include "Quelmar.Limits.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

const QString Foreground = QStringLiteral("foreground = yes");

// stunnel reads a line in pieces of 16 KiB and takes each further piece as a line of its own, and a NUL
// byte ends its line early: either would let a comment carry an option. Real configurations stay far
// below this.
constexpr qsizetype MaxLineBytes = 1024;

bool IsAllowedOption(const QString& name) {
    static const QStringList allowed{
        QStringLiteral("client"),     QStringLiteral("accept"),        QStringLiteral("connect"),
        QStringLiteral("cert"),       QStringLiteral("key"),           QStringLiteral("CAfile"),
        QStringLiteral("verify"),     QStringLiteral("verifyChain"),   QStringLiteral("verifyPeer"),
        QStringLiteral("checkHost"),  QStringLiteral("checkIP"),       QStringLiteral("sni"),
        QStringLiteral("options"),    QStringLiteral("ciphers"),       QStringLiteral("ciphersuites"),
        QStringLiteral("sslVersion"), QStringLiteral("sslVersionMin"), QStringLiteral("sslVersionMax"),
        QStringLiteral("delay"),      QStringLiteral("retry")};
    return allowed.contains(name, Qt::CaseInsensitive) ||
           name.startsWith(QStringLiteral("TIMEOUT"), Qt::CaseInsensitive);
}

// The last part of a path written with either kind of separator (configurations come from Windows too).
QString FileNamePart(const QString& path) {
    return path.mid(std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
}

// The name of an option line, trimmed; empty for a line without the separator.
QString OptionName(const QString& line, QChar separator) {
    const qsizetype at = line.indexOf(separator);
    return at < 0 ? QString() : line.left(at).trimmed();
}

// "localhost" or a dotted address of 127.0.0.0/8, a colon and a port of 1 to 65535, each written plainly
// (no leading zeros, signs or blanks): root's stunnel takes connections from this machine only. OpenVPN is
// pointed at the endpoint with its ":" made a blank, so a host holding a colon (IPv6) cannot serve.
bool IsLoopbackEndpoint(const QString& endpoint) {
    const qsizetype colon = endpoint.indexOf(QLatin1Char(':'));
    if (colon < 0) return false;
    const QString host = endpoint.left(colon), port = endpoint.mid(colon + 1);
    IPv4 address;
    const bool loopback =
        host == QLatin1String("localhost") ||
        (IPv4::TryParse(host, address) && address.ToString() == host && address.B0() == 127);
    bool numeric = false;
    const int number = port.toInt(&numeric);
    return loopback && numeric && number >= 1 && number <= 65535 && QString::number(number) == port;
}

QString LineTooLong() {
    return QStringLiteral("it holds a line over %1 bytes").arg(MaxLineBytes);
}

// Why stunnel would read these bytes otherwise than they are written; empty when it would not.
QString UnreadableBytes(QByteArrayView text) {
    if (text.contains('\0')) return QStringLiteral("it holds a NUL byte");
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) end = text.size();
        const qsizetype length = end - start - (end > start && text.at(end - 1) == '\r' ? 1 : 0);
        if (length > MaxLineBytes) return LineTooLong();
        start = end + 1;
    }
    return {};
}

// stunnel runs as root and opens these files by name: only regular files of the configuration's own
// folder, never through a link. O_PATH opens nothing that could block or act on being opened.
bool IsRegularFileIn(int folder, const QString& name) {
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0))) return false;
    const FileHelpers::TFd fd(
        ::openat(folder, QFile::encodeName(name).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return fd.Ok() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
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
        const QString name = OptionName(line, NameValueSeparator());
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

QStringList TStunnelConfig::RestrictFiles(const QString& configFile) {
    const QFileInfo info(configFile);
    const QString folder = info.absolutePath();
    const FileHelpers::TFd folderFd(FileHelpers::OpenFolder(folder));
    QStringList kept, removed;
    for (const QString& line : std::as_const(FProperties)) {
        const QString name = OptionName(line, NameValueSeparator());
        const bool cert = name.compare(QLatin1String("cert"), Qt::CaseInsensitive) == 0;
        if (!cert && name.compare(QLatin1String("key"), Qt::CaseInsensitive) != 0 &&
            name.compare(QLatin1String("CAfile"), Qt::CaseInsensitive) != 0) {
            kept << line;
            continue;
        }
        const qsizetype separator = line.indexOf(NameValueSeparator());
        QString file = line.mid(separator + 1).trimmed();
        if (cert) {
            file = FileNamePart(file);
            if (file.isEmpty()) file = info.completeBaseName() + QStringLiteral(".pem");
        }
        if (!IsRegularFileIn(folderFd.Get(), file))
            removed << QStringLiteral(
                           "option '%1': no regular file of that name in the configuration's folder")
                           .arg(name);
        else
            kept << (cert ? line.left(separator + 1) + QDir(folder).filePath(file) : line);
    }
    if (kept != FProperties) {
        FProperties = kept;
        MarkChanged();
    }
    return removed;
}

bool TStunnelConfig::AcceptsOnLoopbackOnly() const {
    for (const QString& line : FProperties) {
        if (OptionName(line, NameValueSeparator()).compare(QLatin1String("accept"), Qt::CaseInsensitive) != 0)
            continue;
        if (!IsLoopbackEndpoint(line.mid(line.indexOf(NameValueSeparator()) + 1).trimmed())) return false;
    }
    return true;
}

QString TStunnelConfig::UnreadableReason() const {
    // Every character of UTF-16 text that stunnel could read as an option has a NUL byte beside it.
    if (Encoding() == TTextFileEncoding::Utf16LE || Encoding() == TTextFileEncoding::Utf16BE)
        return QStringLiteral("it holds a NUL byte");
    for (const QString& line : FProperties)
        if ((Encoding() == TTextFileEncoding::Utf8 ? line.toUtf8().size() : line.size()) > MaxLineBytes)
            return LineTooLong();
    return {};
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
    return QuotedPath(FConfigFile, QStringLiteral("stunnel"));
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
    const auto refuseWhen = [this](const QString& reason) {
        if (reason.isEmpty()) return;
        FConfig->SetLines({});
        throw Exception(QStringLiteral("The stunnel configuration is refused: %1").arg(reason));
    };
    // Judged as stunnel reads the file, before any of it is taken. Read, here and by the load, as a file
    // from a folder others write is: never through a link, never a file with a second name.
    const QFileInfo configFile(FConfigFile);
    if (configFile.exists() && !configFile.isDir())
        refuseWhen(UnreadableBytes(FileHelpers::ReadFileAt(FConfigFile, Limits::MaxProfileBytes)));
    FConfig->SetFollowLinks(false);
    FConfig->SetFileName(FConfigFile);
    if (!FConfig->AcceptsOnLoopbackOnly())
        refuseWhen(QStringLiteral("accept is not a loopback address and port"));
    FConfig->DeleteParam(QStringLiteral("compression"));
    QStringList removed = FConfig->RestrictOptions();
    removed += FConfig->RestrictFiles(FConfigFile);
    for (const QString& line : removed)
        if (FLog) FLog->Warn(QStringLiteral("Stunnel configuration: removed %1").arg(line));
    // Raises without a certificate line left, before anything is written: stunnel would run without one.
    FConfig->GetParam(QStringLiteral("cert"));
    // The lines as they will be written: the certificate's path is ours.
    refuseWhen(FConfig->UnreadableReason());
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
        FStarted = FReady = false;
        instance->SetOnStdOut([weak = weak_from_this(), held = instance.get()](TConsoleProcessLauncherThread*,
                                                                               const QString& line) {
            const auto self = weak.lock();
            if (self && self->FStunnelInst.get() == held &&
                line.contains(QLatin1String("Configuration successful")))
                self->FReady = true;
        });
        FStunnelInst = instance;
        if (!instance->Start()) throw Exception(QStringLiteral("Unknown error"));
        FStarted = true;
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

bool TStunnelManager::WaitReady(int TimeoutMs) {
    const auto instance = FStunnelInst;
    // A refused configuration started nothing that could get ready.
    if (!instance || !FStarted) return false;
    instance->WaitServing(TimeoutMs, [&] { return FReady || FStunnelInst != instance; });
    return FReady && FStunnelInst == instance;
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
