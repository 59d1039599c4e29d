#include "Quelmar.ServerCollection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QVarLengthArray>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "LogSafeText.h"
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

// A line of ASCII without line feed, vertical tab, form feed or carriage return. In such a line the
// expression's horizontal space is the tab and the blank alone, "\S" everything else, and "." every
// character, so PlainLineParts finds the same groups.
bool IsPlainLine(QStringView line) {
    for (const QChar c : line)
        if (c.unicode() >= 0x80 || (c.unicode() >= '\n' && c.unicode() <= '\r')) return false;
    return true;
}

// A character of a text, or a byte of a packed line, as its code.
char16_t Unit(QChar c) {
    return c.unicode();
}
char16_t Unit(char c) {
    return static_cast<unsigned char>(c);
}

// For the characters of a text and the bytes of a packed line alike.
template <class C> bool IsBlank(C c) {
    return c == u' ' || c == u'\t';
}

template <class View> qsizetype SkipBlanks(View line, qsizetype i) {
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    return i;
}

// Null for an empty part, as a group of the expression that took no part in the match.
QString Part(const QString& line, qsizetype from, qsizetype to) {
    return from < to ? line.mid(from, to - from) : QString();
}

// Where the expression's groups lie in a plain line, written out: the name is the first run of
// non-blanks; the value is left out when the rest can be the tail (blanks, then nothing or a "#"
// comment); else the value runs to the first blank from which the rest is the tail, the shortest value
// the expression's lazy group takes. The tail runs to the end. A line without a name has no groups.
struct TLineParts {
    qsizetype Name = 0, NameEnd = 0, Value = 0, ValueEnd = 0, Tail = 0;
};

template <class View> TLineParts PlainLineParts(View line) {
    const qsizetype size = line.size();
    const auto restIsTail = [&](qsizetype blank) {
        const qsizetype next = SkipBlanks(line, blank);
        return next == size || line[next] == u'#';
    };
    TLineParts p;
    p.Name = SkipBlanks(line, 0);
    if (p.Name == size) return {size, size, size, size, size};
    p.NameEnd = p.Name;
    while (p.NameEnd < size && !IsBlank(line[p.NameEnd]))
        ++p.NameEnd;
    p.Value = p.ValueEnd = p.Tail = p.NameEnd;
    if (p.NameEnd == size || restIsTail(p.NameEnd)) return p;
    p.Value = SkipBlanks(line, p.NameEnd);
    qsizetype to = p.Value + 1;
    while (to < size) {
        if (!IsBlank(line[to])) {
            ++to;
            continue;
        }
        if (restIsTail(to)) break;
        to = SkipBlanks(line, to); // every blank of this run leads to the same character
    }
    p.ValueEnd = p.Tail = to;
    return p;
}

// The value group alone.
QString LineValue(const QString& line) {
    if (!IsPlainLine(line)) return LineExpression().match(line).captured(2);
    const TLineParts p = PlainLineParts(QStringView(line));
    return Part(line, p.Value, p.ValueEnd);
}

// The bytes of a packed line that is plain ASCII (as IsPlainLine has it): each byte is its character
// in both packed encodings.
bool IsPlainLine(QByteArrayView line) {
    for (const char c : line)
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= '\n' && c <= '\r')) return false;
    return true;
}

} // namespace

void TOvpnFile::SplitLine(const QString& line, QString& name, QString& value, QString& tail) {
    if (IsPlainLine(line)) {
        const TLineParts p = PlainLineParts(QStringView(line));
        name = Part(line, p.Name, p.NameEnd);
        value = Part(line, p.Value, p.ValueEnd);
        tail = Part(line, p.Tail, line.size());
        return;
    }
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

char16_t AsciiLower(char16_t c) {
    return c >= 'A' && c <= 'Z' ? char16_t(c + ('a' - 'A')) : c;
}

// Letter case ignored. Texts of ASCII are compared here; the case folding of other characters is Qt's.
bool SameIgnoringCase(QStringView a, QStringView b) {
    if (a.size() != b.size()) return false; // folding maps one code unit to one
    for (qsizetype i = 0; i < a.size(); ++i) {
        const char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x >= 0x80 || y >= 0x80) return a.compare(b, Qt::CaseInsensitive) == 0;
        if (AsciiLower(x) != AsciiLower(y)) return false;
    }
    return true;
}

// The line without the blanks and controls at either end, as TrimControls cuts it.
template <class View> View TrimmedView(View line) {
    qsizetype b = 0, e = line.size();
    while (b < e && Unit(line[b]) <= ' ')
        ++b;
    while (e > b && Unit(line[e - 1]) <= ' ')
        --e;
    return line.sliced(b, e - b);
}

// Whether the line holds only the name, or begins with it and one blank; the name is trimmed.
bool LineMatches(const QString& line, QStringView wanted) {
    if (SameIgnoringCase(TrimmedView(QStringView(line)), wanted)) return true;
    return line.size() > wanted.size() && line.at(wanted.size()) == QLatin1Char(' ') &&
           SameIgnoringCase(QStringView(line).first(wanted.size()), wanted);
}

// Checks on the bytes of a packed line, where ASCII stands for itself and every other character starts
// with a byte of 0x80 or more. They only rule lines out; a line they pass is decoded and judged in full.

// Where the line begins after blanks and controls.
qsizetype FirstAfterBlanks(QByteArrayView line) {
    qsizetype i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ')
        ++i;
    return i;
}

// The line, from its first byte after blanks and controls (i), could begin with the (trimmed, non-empty)
// name. Up to the first byte that is not ASCII, bytes and characters correspond one to one.
bool MayBeginWith(QByteArrayView line, qsizetype i, QStringView name) {
    for (const QChar wanted : name) {
        if (i == line.size()) return false;
        const auto byte = static_cast<unsigned char>(line[i++]);
        // Letter case folds across scripts (the Kelvin sign is a "k"): anything not ASCII is decoded.
        if (byte >= 0x80 || wanted.unicode() >= 0x80) return true;
        if (AsciiLower(byte) != AsciiLower(wanted.unicode())) return false;
    }
    return true;
}

// A line of ASCII bytes only: each byte is its character in both packed encodings.
bool IsAsciiLine(QByteArrayView line) {
    for (const char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The text of an ASCII line without decoding it: each byte is its character. Kept in the buffer.
QStringView Widened(QByteArrayView ascii, QVarLengthArray<char16_t, 256>& buffer) {
    buffer.resize(ascii.size());
    std::copy(ascii.begin(), ascii.end(), buffer.begin());
    return QStringView(buffer.data(), buffer.size());
}

bool SameIgnoringAsciiCase(QByteArrayView a, QStringView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(b[i].unicode())) return false;
    return true;
}

// LineMatches on the bytes of an ASCII line, for an ASCII name.
bool PlainLineMatches(QByteArrayView line, QStringView wanted) {
    qsizetype b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= ' ')
        --e;
    if (SameIgnoringAsciiCase(line.sliced(b, e - b), wanted)) return true;
    return line.size() > wanted.size() && line[wanted.size()] == ' ' &&
           SameIgnoringAsciiCase(line.first(wanted.size()), wanted);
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
    int index = -1;
    FindParamLineIndices({&name, 1}, {&index, 1});
    return index;
}

void TOvpnFile::FindParamLineIndices(std::span<const QString> names, std::span<int> indices) const {
    struct TWanted {
        QStringView Name; // trimmed, of the caller's text
        bool Ascii = true;
    };
    QVarLengthArray<TWanted, 4> wanted;
    std::size_t missing = 0;
    for (std::size_t n = 0; n < names.size(); ++n) {
        TWanted& w = wanted.emplace_back(TWanted{TrimmedView(QStringView(names[n]))});
        for (const QChar c : w.Name)
            w.Ascii = w.Ascii && c.unicode() < 0x80;
        indices[n] = -1;
        if (!w.Name.isEmpty()) ++missing;
    }
    const bool packed = Packed();
    QString endTag; // of the inline block being passed over
    QVarLengthArray<char16_t, 256> wide;
    for (int i = 0; i < LineCount() && missing > 0; ++i) {
        // Only a line holding "<" can end a block: the lines of a certificate are passed in one search.
        if (packed && !endTag.isEmpty()) {
            i = int(NextPackedLineWith(i, '<'));
            if (i == LineCount()) break;
        }
        const QByteArrayView raw = packed ? PackedLine(i) : QByteArrayView();
        if (!endTag.isEmpty()) {
            if (packed && !MayEndBlock(raw)) continue;
            const QString decoded = packed && IsAsciiLine(raw) ? QString() : LineAt(i);
            if (OvpnLineEndsBlock(decoded.isNull() ? Widened(raw, wide) : QStringView(decoded), endTag))
                endTag.clear();
            continue;
        }
        const qsizetype first = packed ? FirstAfterBlanks(raw) : 0;
        if (packed && first == raw.size()) continue; // blanks and controls only: no name, no block
        const auto mayMatch = [&](std::size_t n) {
            const TWanted& w = wanted[qsizetype(n)];
            return indices[n] < 0 && !w.Name.isEmpty() && (!packed || MayBeginWith(raw, first, w.Name));
        };
        bool candidate = packed && std::memchr(raw.data(), '<', std::size_t(raw.size()));
        for (std::size_t n = 0; n < names.size() && !candidate; ++n)
            candidate = mayMatch(n);
        if (!candidate) continue;
        // Decoded only when a check needs the text: a plain line is judged on its bytes.
        const bool plain = packed && IsAsciiLine(raw);
        std::optional<QString> text;
        const auto line = [&]() -> const QString& {
            if (!text) text = LineAt(i);
            return *text;
        };
        if (packed ? std::memchr(raw.data(), '<', std::size_t(raw.size())) != nullptr
                   : line().contains(QLatin1Char('<'))) {
            endTag = OvpnBlockEndTag(plain ? Widened(raw, wide) : QStringView(line()));
            if (!endTag.isEmpty()) continue;
        }
        for (std::size_t n = 0; n < names.size(); ++n) {
            if (!mayMatch(n)) continue;
            const TWanted& w = wanted[qsizetype(n)];
            if (plain && w.Ascii ? PlainLineMatches(raw, w.Name) : LineMatches(line(), w.Name)) {
                indices[n] = i;
                --missing;
            }
        }
    }
}

bool TOvpnFile::ParamMatches(int lineIndex, const QString& name) const {
    return InList(lineIndex) && LineMatches(LineAt(lineIndex), TrimControls(name));
}

QString TOvpnFile::GetParamValue(int lineIndex, const QString&) const {
    if (!InList(lineIndex)) return QString();
    // A plain packed line gives its value without decoding the rest.
    if (const auto plain = PlainParamValue(lineIndex))
        return plain->isEmpty() ? QString() : QString::fromLatin1(*plain);
    return LineValue(LineAt(lineIndex));
}

std::optional<QByteArrayView> TOvpnFile::PlainParamValue(int lineIndex) const {
    if (!InList(lineIndex) || !Packed()) return std::nullopt;
    const QByteArrayView raw = PackedLine(lineIndex);
    if (!IsPlainLine(raw)) return std::nullopt;
    const TLineParts p = PlainLineParts(raw);
    return raw.sliced(p.Value, p.ValueEnd - p.Value);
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

// The usual form of an address (four groups of one to three digits, each at most 255), read without
// the general parser's list of parts; false for any other text. For characters and ASCII bytes alike.
template <class View> bool ReadDottedQuad(View text, std::uint32_t& raw) {
    raw = 0;
    int groups = 0;
    for (qsizetype i = 0; i < text.size() && groups < 4; ++groups) {
        std::uint32_t octet = 0;
        const qsizetype start = i;
        while (i < text.size() && i - start < 3 && Unit(text[i]) >= '0' && Unit(text[i]) <= '9')
            octet = octet * 10 + (Unit(text[i++]) - '0');
        if (i == start || octet > 255) return false;
        raw = raw << 8 | octet;
        if (groups < 3 && (i == text.size() || Unit(text[i++]) != '.')) return false;
        if (groups == 3 && i == text.size()) return true;
    }
    return false;
}

// An address as IPv4 reads it.
IPv4 ParseAddress(QStringView text) {
    std::uint32_t raw = 0;
    return ReadDottedQuad(text, raw) ? IPv4(raw) : IPv4(text.toString());
}

std::uint32_t ParsePort(QStringView text) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return port;
}

} // namespace

TOpenVPNServer::TOpenVPNServer(const std::shared_ptr<IVPNServersProvider>& owner,
                               const QString& configFilePath, bool useTempFile)
    : TBaseServer(owner), FFullPath(configFilePath), FIsTemp(useTempFile) {
    // The file name and the name without the last extension, cut from the path as it stands.
    FFileName = configFilePath.mid(configFilePath.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = FFileName.lastIndexOf(QLatin1Char('.'));
    FName = dot < 0 ? FFileName : FFileName.left(dot);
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
    ReadProfile(nullptr);
}

namespace {

// The lines a server reads, found in one pass; "#load" only for a listed server.
enum TProfileLine { kProto, kRemote, kRoute, kLoad };
const QString kProfileLineNames[] = {QStringLiteral("proto"), QStringLiteral("remote"),
                                     QStringLiteral("route"), QStringLiteral("#load")};

// Protocol words as most profiles spell them, shared by every server instead of one copy each.
const QString kProtocolWords[] = {
    QStringLiteral("udp"),  QStringLiteral("tcp"),  QStringLiteral("tcp-client"), QStringLiteral("udp4"),
    QStringLiteral("tcp4"), QStringLiteral("udp6"), QStringLiteral("tcp6")};

QString SharedProtocol(const QString& protocol) {
    for (const QString& word : kProtocolWords)
        if (word == protocol) return word;
    return protocol;
}

// The same for the ASCII bytes of a plain line's value.
QString SharedProtocol(QByteArrayView value) {
    value = TrimmedView(value);
    if (value.isEmpty()) return QString();
    for (const QString& word : kProtocolWords)
        if (word == QLatin1StringView(value)) return word;
    return QString::fromLatin1(value);
}

// The usual "remote" value of a plain line, an address of four groups and maybe a port of digits, read
// from its bytes; false for anything else, which the general reading handles (and reports).
bool ReadPlainRemote(QByteArrayView value, IPv4& address, std::optional<std::uint32_t>& port) {
    value = TrimmedView(value);
    const qsizetype blank = value.indexOf(' ');
    std::uint32_t raw = 0;
    if (!ReadDottedQuad(blank < 0 ? value : value.first(blank), raw)) return false;
    port.reset();
    if (blank >= 0) {
        const QByteArrayView digits = value.sliced(blank + 1);
        // Up to nine digits cannot pass what an unsigned number holds.
        if (digits.isEmpty() || digits.size() > 9) return false;
        std::uint32_t n = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + std::uint32_t(c - '0');
        }
        port = n;
    }
    address = IPv4(raw);
    return true;
}

} // namespace

void TOpenVPNServer::ReadProfile(int* loadLine) {
    if (FIsTemp)
        MakeTemporaryCopy();
    else
        FConfig.SetFileName(FFullPath);
    int lines[std::size(kProfileLineNames)];
    FConfig.FindParamLineIndices({kProfileLineNames, loadLine ? std::size_t(kLoad + 1) : std::size_t(kLoad)},
                                 lines);
    // A line that is missing is asked for by name, which raises what a lookup by name raises.
    const auto value = [&](TProfileLine line) {
        return lines[line] >= 0 ? FConfig.GetParamValue(lines[line], kProfileLineNames[line])
                                : FConfig.GetParam(kProfileLineNames[line]);
    };
    // Plain lines, as nearly every profile has, are read from their bytes without a text of their own.
    const auto plain = [&](TProfileLine line) {
        return lines[line] >= 0 ? FConfig.PlainParamValue(lines[line]) : std::nullopt;
    };
    try {
        const auto proto = plain(kProto);
        FProtocol = proto ? SharedProtocol(*proto) : SharedProtocol(TrimControls(value(kProto)));
    } catch (const std::exception& e) {
        LogError(QStringLiteral("%1: failed to get protocol. %2").arg(FFileName, ExceptionMessage(e)));
    }
    std::optional<std::uint32_t> port;
    if (const auto plainRemote = plain(kRemote); plainRemote && ReadPlainRemote(*plainRemote, FIP, port)) {
        // Without a port OpenVPN uses its default; the port stays unknown.
        if (port) FPort = *port;
    } else {
        QString remote;
        try {
            remote = TrimControls(value(kRemote));
            const qsizetype blank = remote.indexOf(QLatin1Char(' '));
            FIP = ParseAddress(blank < 0 ? QStringView(remote) : QStringView(remote).first(blank));
            if (blank >= 0) FPort = ParsePort(QStringView(remote).sliced(blank + 1));
        } catch (const std::exception& e) {
            LogError(QStringLiteral("%1: failed to get IP and port from string '%2'. %3")
                         .arg(FFileName, remote, ExceptionMessage(e)));
        }
    }
    if (lines[kRoute] >= 0) {
        const QString route = FConfig.GetParamValue(lines[kRoute], kProfileLineNames[kRoute]);
        const QString found = IPv4::FindInString(route);
        if (!found.isEmpty())
            FGatewayIP = IPv4(found);
        else
            LogError(QStringLiteral("%1: no gateway address in route '%2'; the server address is used")
                         .arg(FFileName, route));
    }
    if (FGatewayIP == IPv4()) FGatewayIP = FIP;
    SetPropertiesIP(FGatewayIP);
    if (loadLine) *loadLine = lines[kLoad];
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
    // OpenVPN reads the copy at once and it is deleted with the connection: nothing to keep over a crash.
    FConfig.SetScratch(true);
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
    int loadLine = -1;
    ReadProfile(&loadLine);
    if (const auto owner = GetOwner()) FLoadMultiplier = owner->DefaultUserLoad();
    if (loadLine < 0) return;
    const QString value = FConfig.GetParamValue(loadLine, kProfileLineNames[kLoad]);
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
    // A double quote would end the quoted path on stunnel's command line.
    return !name.isEmpty() && name.size() <= MaxServerNameChars && name != QLatin1String(".") &&
           !name.contains(QLatin1String("..")) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('"')) &&
           !HasControlCharacters(name);
}

} // namespace Quelmar
