#include "Quelmar.ServerCollection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Quelmar.ProfileFilter.h"
#include "RTLHelpers.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

// Group 1 the name, group 2 the value, group 3 the tail. The expression cannot match an empty text, so
// it needs no "not empty" match option. Compiled once and only read afterwards, from any thread.
const QRegularExpression& LineExpression() {
    static const QRegularExpression expression = [] {
        QRegularExpression e(QStringLiteral(R"(^\h*(\S+)(?:\h+(.+?))??(\h+(?:#.*)?)?$)"));
        e.optimize();
        return e;
    }();
    return expression;
}

bool HasInnerBlank(const QString& trimmedName) {
    return trimmedName.contains(QLatin1Char(' '));
}

} // namespace

void TOvpnFile::SplitLine(const QString& line, QString& name, QString& value, QString& tail) {
    // A group that took no part in the match captures the empty text.
    const QRegularExpressionMatch match = LineExpression().match(line);
    name = match.captured(1);
    value = match.captured(2);
    tail = match.captured(3);
}

bool TOvpnFile::FindParam(const QString& name, QString& value, int& lineIndex) const {
    value.clear();
    const QString trimmed = TrimControls(name);
    if (HasInnerBlank(trimmed)) return false;
    return TTextConfigFile::FindParam(trimmed, value, lineIndex);
}

int TOvpnFile::GetParamLineIndex(const QString& name) const {
    if (HasInnerBlank(TrimControls(name)))
        throw Exception(QStringLiteral("Wrong parameter ('%1'). Parameter cannot contain spaces.").arg(name));
    return TTextConfigFile::GetParamLineIndex(name);
}

namespace {

// Whether the line holds only the name, or begins with it and one blank; the name is trimmed.
bool LineMatches(const QString& line, const QString& wanted) {
    if (TrimControls(line).compare(wanted, Qt::CaseInsensitive) == 0) return true;
    return line.size() > wanted.size() && line.at(wanted.size()) == QLatin1Char(' ') &&
           QStringView(line).first(wanted.size()).compare(wanted, Qt::CaseInsensitive) == 0;
}

// Checks on the bytes of a packed line, where ASCII stands for itself and every other character starts
// with a byte of 0x80 or more. They only rule lines out; a line they pass is decoded and judged in full.

char16_t AsciiLower(char16_t c) {
    return c >= 'A' && c <= 'Z' ? char16_t(c + ('a' - 'A')) : c;
}

// The line after blanks and controls could begin with the (trimmed, non-empty) name. Up to the first
// byte that is not ASCII, bytes and characters correspond one to one.
bool MayBeginWith(QByteArrayView line, const QString& name) {
    qsizetype i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ')
        ++i;
    for (const QChar wanted : name) {
        if (i == line.size()) return false;
        const auto byte = static_cast<unsigned char>(line[i++]);
        // Letter case folds across scripts (the Kelvin sign is a "k"): anything not ASCII is decoded.
        if (byte >= 0x80 || wanted.unicode() >= 0x80) return true;
        if (AsciiLower(byte) != AsciiLower(wanted.unicode())) return false;
    }
    return true;
}

// The line could end an inline block: its first character after white space is "<".
bool MayEndBlock(QByteArrayView line) {
    qsizetype i = 0;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r')))
        ++i;
    return i < line.size() && line[i] == '<';
}

} // namespace

int TOvpnFile::FindParamLineIndex(const QString& name) const {
    const QString wanted = TrimControls(name);
    if (wanted.isEmpty()) return -1;
    const bool packed = Packed();
    QString endTag; // of the inline block being passed over
    for (int i = 0; i < LineCount(); ++i) {
        const QByteArrayView raw = packed ? PackedLine(i) : QByteArrayView();
        if (!endTag.isEmpty()) {
            if (packed && !MayEndBlock(raw)) continue;
            if (OvpnLineEndsBlock(LineAt(i), endTag)) endTag.clear();
            continue;
        }
        if (packed && !raw.contains('<') && !MayBeginWith(raw, wanted)) continue;
        const QString line = LineAt(i);
        if (line.contains(QLatin1Char('<'))) {
            endTag = OvpnBlockEndTag(line);
            if (!endTag.isEmpty()) continue;
        }
        if (LineMatches(line, wanted)) return i;
    }
    return -1;
}

bool TOvpnFile::ParamMatches(int lineIndex, const QString& name) const {
    return InList(lineIndex) && LineMatches(LineAt(lineIndex), TrimControls(name));
}

QString TOvpnFile::GetParamValue(int lineIndex, const QString&) const {
    if (!InList(lineIndex)) return QString();
    QString lineName, value, tail;
    SplitLine(LineAt(lineIndex), lineName, value, tail);
    return value;
}

TOvpnFile::TOvpnFile() {
    SetKeepPacked(true);
}

void TOvpnFile::SetParamValue(int lineIndex, const QString& name, const QString& value) {
    Unpack();
    if (!InList(lineIndex)) {
        FProperties.append(name + QLatin1Char(' ') + value);
        MarkChanged();
        return;
    }
    QString lineName, oldValue, tail;
    SplitLine(FProperties.at(lineIndex), lineName, oldValue, tail);
    if (oldValue == value) return;
    FProperties[lineIndex] = lineName + QLatin1Char(' ') + value + tail;
    MarkChanged();
}

// ---- Servers ----------------------------------------------------------------------------------------

namespace {

QString SystemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Temporary copies are created exclusively, so the folder must be one that nobody else can write: made
// 0700 when missing, refused when it is a link, another user's, or writable by others.
void EnsurePrivateFolder(const QString& folder) {
    const QString clean = QDir::cleanPath(folder);
    const QByteArray path = QFile::encodeName(clean);
    if (!QDir().mkpath(QFileInfo(clean).absolutePath()) ||
        (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST))
        throw EOSError(QStringLiteral("Cannot create the folder \"%1\": %2").arg(clean, SystemError(errno)),
                       errno);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0)
        throw EOSError(QStringLiteral("The temporary folder \"%1\" is not private").arg(clean), EACCES);
}

std::uint32_t ParsePort(const QString& text) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return port;
}

} // namespace

TOpenVPNServer::TOpenVPNServer(const std::shared_ptr<IVPNServersProvider>& owner,
                               const QString& configFilePath, bool useTempFile)
    : TBaseServer(owner), FFullPath(configFilePath), FIsTemp(useTempFile) {
    const QFileInfo info(configFilePath);
    FFileName = info.fileName();
    FName = info.completeBaseName();
    // Profiles lie in a folder the manager's users write: a link there is never read through.
    FConfig.SetFollowLinks(false);
}

TOpenVPNServer::~TOpenVPNServer() {
    Dispose();
}

std::shared_ptr<TOpenVPNServersProvider> TOpenVPNServer::GetOwner() const {
    return std::dynamic_pointer_cast<TOpenVPNServersProvider>(FOwner.lock());
}

std::shared_ptr<ILogger> TOpenVPNServer::GetLog() const {
    const auto owner = GetOwner();
    return owner ? owner->FLog : nullptr;
}

void TOpenVPNServer::LogError(const QString& message) const {
    if (const auto log = GetLog()) log->Error(message);
}

void TOpenVPNServer::Initialize() {
    if (FIsTemp)
        MakeTemporaryCopy();
    else
        FConfig.SetFileName(FFullPath);
    try {
        FProtocol = TrimControls(FConfig.GetParam(QStringLiteral("proto")));
    } catch (const std::exception& e) {
        LogError(QStringLiteral("%1: failed to get protocol. %2").arg(FFileName, ExceptionMessage(e)));
    }
    ReadRemote();
    ReadGateway();
    SetPropertiesIP(FGatewayIP);
}

void TOpenVPNServer::MakeTemporaryCopy() {
    const auto owner = GetOwner();
    if (!owner || !owner->FCfg)
        throw EInvalidOperation(QStringLiteral("%1: a temporary server needs its catalogue").arg(FFileName));
    // The profile of this name, its letter case as the file system has it.
    const QFileInfo named(FFullPath);
    const QString source =
        QFileInfo::exists(FFullPath) ? FFullPath : FindProfileFile(named.absolutePath(), FFileName);
    if (source.isEmpty())
        throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(FFullPath, SystemError(ENOENT)));
    const QString folder = owner->FCfg->GetValue(TConfigItemID::AppTempPath).ToString();
    EnsurePrivateFolder(folder);
    // From here on the copy is this server's to delete, whatever fails next.
    FCopyPath = TShell::RetrieveUniquePath(folder, FName, QStringLiteral(".ovpn"), false, true);
    FFullPath = FCopyPath;
    FConfig.SetFileName(FFullPath);
    TTextFileEncoding encoding;
    const QString text = TTextConfigFile::ReadText(source, false, encoding);
    TOvpnProfileFilter::CheckText(text);
    // Whatever changes the copy later, what is written is what the allow-list passed, checked as written.
    const std::weak_ptr<TOpenVPNServersProvider> catalogue = owner;
    const QString profileName = FFileName;
    FConfig.SetSaveFilter([catalogue, profileName](const QStringList& lines, TTextFileEncoding encoding) {
        const auto owner = catalogue.lock();
        if (!owner) throw EInvalidOperation(QStringLiteral("%1: the catalogue is gone").arg(profileName));
        return owner->PrepareProfileLines(lines, encoding, profileName);
    });
    FConfig.SetText(text, encoding);
    FConfig.Save();
}

void TOpenVPNServer::ReadRemote() {
    QString remote;
    try {
        remote = TrimControls(FConfig.GetParam(QStringLiteral("remote")));
        const qsizetype blank = remote.indexOf(QLatin1Char(' '));
        FIP = IPv4(blank < 0 ? remote : remote.left(blank));
        // Without a port OpenVPN uses its default; the port stays unknown.
        if (blank >= 0) FPort = ParsePort(remote.mid(blank + 1));
    } catch (const std::exception& e) {
        LogError(QStringLiteral("%1: failed to get IP and port from string '%2'. %3")
                     .arg(FFileName, remote, ExceptionMessage(e)));
    }
}

void TOpenVPNServer::ReadGateway() {
    int line = -1;
    QString route;
    if (FConfig.FindParam(QStringLiteral("route"), route, line)) {
        const QString found = IPv4::FindInString(route);
        if (!found.isEmpty())
            FGatewayIP = IPv4(found);
        else
            LogError(QStringLiteral("%1: no gateway address in route '%2'; the server address is used")
                         .arg(FFileName, route));
    }
    if (FGatewayIP == IPv4()) FGatewayIP = FIP;
}

QString TOpenVPNServer::RemoteHost() const {
    if (FIP != IPv4()) return FIP.ToString();
    int line = -1;
    QString remote;
    FConfig.FindParam(QStringLiteral("remote"), remote, line);
    return TrimControls(remote).section(QLatin1Char(' '), 0, 0);
}

void TOpenVPNServer::SetPort(std::uint32_t value) {
    FPort = value;
    if (!FIsTemp)
        if (const auto log = GetLog())
            log->Warn(QStringLiteral("%1: overriding port in persistent server").arg(FFileName));
    // A host name stays a host name: 0.0.0.0 would be this very machine.
    const QString host = RemoteHost();
    if (!host.isEmpty())
        FConfig.SetParam(QStringLiteral("remote"), host + QLatin1Char(' ') + QString::number(FPort));
}

void TOpenVPNServer::SetProtocol(const QString& value) {
    FProtocol = value;
    if (!FIsTemp)
        if (const auto log = GetLog())
            log->Warn(QStringLiteral("%1: overriding protocol in persistent server").arg(FFileName));
    FConfig.SetParam(QStringLiteral("proto"), FProtocol);
}

void TOpenVPNServer::Dispose() {
    if (FCopyPath.isEmpty()) return;
    const QString path = std::exchange(FCopyPath, QString());
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) return;
    const int error = errno;
    if (const auto log = GetLog())
        log->Error(QStringLiteral("Cannot delete %1 ").arg(path), EOSError(SystemError(error), error));
}

void TBoundVPNServer::Initialize() {
    TOpenVPNServer::Initialize();
    if (const auto owner = GetOwner()) FLoadMultiplier = owner->DefaultUserLoad();
    int line = -1;
    QString value;
    if (!FConfig.FindParam(QStringLiteral("#load"), value, line)) return;
    bool ok = false;
    const int multiplier = value.toInt(&ok);
    if (ok)
        FLoadMultiplier = multiplier;
    else
        LogError(QStringLiteral("%1: Incorrect load multiplier value '%2'. %3")
                     .arg(FFileName, value, QStringLiteral("'%1' is not a valid integer value").arg(value)));
}

std::int32_t TBoundVPNServer::GetLoad() const {
    return LoadFor(PropertiesCopy().Usr);
}

std::int32_t TBoundVPNServer::LoadFor(std::int32_t users) const {
    if (users < 0 || users == INT32_MAX) return -1;
    return std::int32_t(std::min<std::int64_t>(100, std::int64_t(users) * FLoadMultiplier));
}

QString TBoundVPNServer::GetLoadStr() const {
    const std::int32_t load = GetLoad();
    return load < 0 ? QString() : QString::number(load) + QLatin1Char('%');
}

float TBoundVPNServer::GetDistance() const {
    const auto owner = GetOwner();
    const TServerProperties p = PropertiesCopy();
    return owner ? owner->CalcDistanceTo(p.Lat, p.Long) : std::numeric_limits<float>::quiet_NaN();
}

QString TBoundVPNServer::GetDistanceStr() const {
    const auto owner = GetOwner();
    const TServerProperties p = PropertiesCopy();
    return owner ? owner->GetDistanceStrTo(p.Lat, p.Long) : QString();
}

std::int32_t TBoundVPNServer::GetCountryFlagIndex() const {
    const auto owner = GetOwner();
    return owner ? owner->GetCountryFlagIndex(PropertiesCopy().Country) : -1;
}

bool IsPlainServerName(const QString& name) {
    if (name.isEmpty() || name.contains(QLatin1String(".."))) return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

} // namespace Quelmar
