/*
 * Implements two DNS back ends behind IDNSBackEnd. One rewrites the resolver file; the other
 * drives systemd-resolved over D-Bus, link by link. Both keep a JSON record. Intend records what
 * would be changed. Apply saves the record with save(record, true) before it changes anything,
 * then makes the change and records the outcome. Restore puts things back only when what is there
 * now is still what was set; anything else is logged and left alone. ChooseDNSBackEnd picks a back
 * end from the resolver file and from whether resolved owns its bus name. MakeDNSBackEnd builds
 * the back end by that name.
 */
#include "Quelmar.DNS.Resolver.h"

#include <QCryptographicHash>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "FileHelpers.h"
#include "Quelmar.NetworkState.h"

namespace Quelmar {

namespace {

// Its bytes go into the ledger (base64), which must stay well under its own cap; a resolver file is small.
constexpr qint64 MaxResolvConfBytes = 64 * 1024;

// strerror's text for an errno value, decoded with the local 8-bit encoding.
QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// For example, a link named tun0 with index 7 gives "tun0 (7)".
QString LinkText(const TDNSLink& link) {
    return QStringLiteral("%1 (%2)").arg(link.Name).arg(link.Index);
}

// The nameserver lines' addresses, as written.
QStringList Nameservers(const QByteArray& text) {
    QStringList result;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words[0] == "nameserver") result << QString::fromUtf8(words[1]);
    }
    return result;
}

// ---- resolver file ------------------------------------------------------------------------------------

// What is at the path: {"kind": "link", "target"}, {"kind": "file", "data" (base64), "mode"} or
// {"kind": "none"}. Anything else raises: we would not know how to put it back.
Json ReadOriginal(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // lstat does not follow a link, so a symbolic link is recorded as a link and not as the file
    // it points to.
    if (::lstat(name.constData(), &st) != 0) {
        const int error = errno;
        // A missing file is recorded as "none", which makes Restore delete the file that Apply
        // later creates.
        if (error == ENOENT) return {{"kind", "none"}};
        throw EResolverError(QStringLiteral("Cannot read %1: %2").arg(path, SystemText(error)));
    }
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(4096, '\0');
        // readlink does not add a terminator and returns the byte count. A count equal to the
        // buffer size may mean the target was cut short, so it is refused along with errors.
        const ssize_t got = ::readlink(name.constData(), target.data(), std::size_t(target.size()));
        if (got < 0 || got >= target.size())
            throw EResolverError(QStringLiteral("Cannot read the link %1").arg(path));
        target.truncate(got);
        return {{"kind", "link"}, {"target", target.toStdString()}};
    }
    if (!S_ISREG(st.st_mode)) throw EResolverError(QStringLiteral("%1 is not a regular file").arg(path));
    const QByteArray data = FileHelpers::ReadFile(path, false, MaxResolvConfBytes);
    // Only the permission bits of the mode are recorded.
    return {{"kind", "file"}, {"data", data.toBase64().toStdString()}, {"mode", int(st.st_mode & 0777)}};
}

// The record keeps a hex SHA-256 of each written text instead of the text itself. Restore compares
// the file's digest with it.
QByteArray Digest(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The regular file at the path (never through a link); nothing when there is none.
std::optional<QByteArray> ReadOwnFile(const QString& path) {
    struct stat st {};
    // A link, a missing path, anything that is not a regular file, or a failing lstat all give
    // nothing.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileHelpers::ReadFile(path, false, MaxResolvConfBytes);
}

// Its record: "original" (what was at the path), "written" (the digest of the text last written) and, while a
// write is under way, "pending" (the digest of the text being written).
class TResolvConfBackEnd : public IDNSBackEnd {
public:
    TResolvConfBackEnd(QString path, std::shared_ptr<ILogger> log)
        : FPath(std::move(path)), FLog(std::move(log)) {}

    QString Name() const override { return QStringLiteral("file"); }

    void Apply(const std::vector<TDNSLink>& links, const QList<IPv4>& servers, Json& record,
               const TSave& save) override {
        // With no links there is nothing to apply, so neither the record nor the file is touched.
        if (links.empty()) return;
        for (const TDNSLink& link : links)
            FLog->Debug(QStringLiteral("SetDNSServerSearchOrder: %1").arg(link.Description));
        // With an empty server list, Intend only re-reads the original when nothing of ours is
        // written yet, and it drops any old pending digest. The real pending digest is set just
        // below.
        Intend(links, {}, record);
        // The text is built from the recorded original, not from the file, so repeated Applies
        // keep the original's search and options lines instead of copying our own.
        const QByteArray text = Text(record["original"], servers);
        // Until the write is known to have failed or succeeded, the file may hold our last text or this one.
        record["pending"] = Digest(text).toStdString();
        // Not written again when the record written ahead still holds.
        save(record, true);
        try {
            // ReplaceFile always writes the file with mode 0644, whatever the original's mode was.
            FileHelpers::ReplaceFile(FPath, text, 0644);
        } catch (...) {
            // After a failed write, the file still holds whatever it held before, so only
            // "written" (if any) may be taken as ours. The record says so before the error goes
            // on.
            record.erase("pending");
            save(record, true);
            throw;
        }
        // A restore accepts the pending text as ours, so this need not wait for the disk.
        record["written"] = record["pending"];
        // The record returns to the shape it has between writes: only "original" and "written".
        record.erase("pending");
        save(record, false);
    }

    void Intend(const std::vector<TDNSLink>& links, const QList<IPv4>& servers, Json& record) override {
        // The list of links only decides whether there is anything to do. The file itself is not
        // per link.
        if (links.empty()) return;
        // Nothing of ours on the file yet: what is there now is the original, read again.
        if (!record.contains("written")) record["original"] = ReadOriginal(FPath);
        // With no servers, nothing will be written, so no pending digest is kept. Otherwise
        // pending is the digest of exactly the text Apply would write.
        if (servers.isEmpty())
            record.erase("pending");
        else
            record["pending"] = Digest(Text(record["original"], servers)).toStdString();
    }

    // The TSameLink test is not used here, because the resolver file does not belong to any one
    // link.
    void Restore(const Json& record, const TSameLink&) override {
        const Json original = record.value("original", Json());
        // A record without an original was never intended, so there is nothing to restore.
        if (!original.is_object()) return;
        const std::optional<QByteArray> now = ReadOwnFile(FPath);
        // Our last text, or the one we were about to write when the write or the run ended.
        const Json digest = now ? Json(Digest(*now).toStdString()) : Json();
        // A missing or non-regular file never matches a digest, so its contents are left alone.
        const auto holds = [&](const char* key) { return now && record.value(key, Json()) == digest; };
        // The file's digest must equal the text last written or the text whose write was under
        // way. Otherwise the file is not ours to replace.
        if (!holds("written") && !holds("pending")) {
            // Recorded ahead of a write that never came (the run ended in between).
            if (HoldsOriginal(original))
                FLog->Debug(QStringLiteral("%1: nothing to restore").arg(FPath));
            else
                FLog->Info(QStringLiteral("%1 was changed by someone else; left alone").arg(FPath));
            return;
        }
        const std::string kind = original.value("kind", "");
        const QByteArray name = QFile::encodeName(FPath);
        if (kind == "none") {
            // A "none" original means the file was created by us, so it is removed.
            if (::unlink(name.constData()) != 0)
                throw EResolverError(QStringLiteral("Cannot remove %1: %2").arg(FPath, SystemText(errno)));
        } else if (kind == "file") {
            // The original bytes come back through ReplaceFile, with a mode that Mode has limited
            // to permission bits.
            FileHelpers::ReplaceFile(FPath, QByteArray::fromBase64(Bytes(original, "data")), Mode(original));
        } else if (kind == "link") {
            // A new link beside it, renamed over our file: a reader sees one or the other.
            const QByteArray temporary = name + ".quelmar-link";
            ::unlink(temporary.constData());
            if (::symlink(Bytes(original, "target").constData(), temporary.constData()) != 0 ||
                ::rename(temporary.constData(), name.constData()) != 0) {
                const int error = errno;
                ::unlink(temporary.constData());
                throw EResolverError(
                    QStringLiteral("Cannot restore the link %1: %2").arg(FPath, SystemText(error)));
            }
        }
    }

    // The file is read through any link. The result is nothing when there are no links, no file,
    // or no nameserver lines.
    std::optional<QStringList> Read(const std::vector<TDNSLink>& links) override {
        if (links.empty()) return std::nullopt;
        if (!QFileInfo::exists(FPath)) return std::nullopt;
        const QStringList servers = Nameservers(FileHelpers::ReadFile(FPath, true, MaxResolvConfBytes));
        if (servers.isEmpty()) return std::nullopt;
        return servers;
    }

private:
    // A read that raises counts as changed. For example, if the path became a directory, Restore
    // logs "changed by someone else".
    bool HoldsOriginal(const Json& original) const {
        try {
            return ReadOriginal(FPath) == original;
        } catch (const Exception&) {
            return false;
        }
    }

    // Permission bits only: a damaged record must not make the file set-uid, sticky or worse.
    mode_t Mode(const Json& original) const {
        // LedgerInteger bounds the value to 0..0777. A recorded 0644 is kept; 04755 is out of
        // range and falls back to 0644 with a warning.
        if (const auto mode = LedgerInteger(original.value("mode", Json()), 0, 0777)) return mode_t(*mode);
        FLog->Warn(QStringLiteral("Invalid mode recorded for %1; restored as 0644").arg(FPath));
        return 0644;
    }

    static QByteArray Bytes(const Json& object, const char* key) {
        const Json value = object.value(key, Json());
        // A missing or non-string value gives empty bytes. For "data" or "target", that restores
        // an empty file or an empty link target.
        return value.is_string() ? QByteArray::fromStdString(value.get<std::string>()) : QByteArray();
    }

    // Our file: a comment, the original's search, domain and options lines, one nameserver per address.
    QByteArray Text(const Json& original, const QList<IPv4>& servers) const {
        QByteArray text = "# Written by Quelmar while the VPN connection is up; the original comes back "
                          "when it ends.\n";
        QByteArray before;
        const std::string kind = original.value("kind", "");
        if (kind == "file") {
            before = QByteArray::fromBase64(Bytes(original, "data"));
        } else if (kind == "link") {
            QString target = QString::fromUtf8(Bytes(original, "target"));
            // A relative link target is taken from the file's folder. For example,
            // "../run/x/resolv.conf" under /etc becomes "/etc/../run/x/resolv.conf".
            if (!target.startsWith(QLatin1Char('/')))
                target = QFileInfo(FPath).path() + QLatin1Char('/') + target;
            try {
                before = FileHelpers::ReadFile(target, true, MaxResolvConfBytes);
            } catch (const Exception&) {
                // A dangling link has no lines to keep.
            }
        }
        for (const QByteArray& line : before.split('\n')) {
            const QByteArray word = line.simplified().split(' ').value(0);
            // Only the first word decides which lines are kept. "options edns0" is kept as
            // trimmed; the original's nameserver lines are dropped because ours replace them. With
            // a "none" original, only the comment and our nameservers remain.
            if (word == "search" || word == "domain" || word == "options") text += line.trimmed() + '\n';
        }
        for (const IPv4& server : servers)
            text += "nameserver " + server.ToString().toLatin1() + '\n';
        return text;
    }

    QString FPath;
    std::shared_ptr<ILogger> FLog;
};

// ---- resolved -----------------------------------------------------------------------------------------

Json AddressesJson(const TResolvedAddresses& addresses) {
    Json result = Json::array();
    for (const TResolvedAddress& a : addresses)
        result.push_back({{"family", a.Family}, {"address", a.Address.toHex().toStdString()}});
    return result;
}

// Malformed items are skipped instead of raising, because the list may come from a damaged ledger.
// A family must fit in int32.
TResolvedAddresses AddressesOf(const Json& list) {
    TResolvedAddresses result;
    if (list.is_array())
        for (const Json& a : list) {
            if (!a.is_object() || !a.value("address", Json()).is_string()) continue;
            if (const auto family = LedgerInteger(a.value("family", Json()), INT32_MIN, INT32_MAX))
                result << TResolvedAddress{
                    std::int32_t(*family),
                    QByteArray::fromHex(QByteArray::fromStdString(a["address"].get<std::string>()))};
        }
    return result;
}

Json DomainsJson(const TResolvedDomains& domains) {
    Json result = Json::array();
    for (const TResolvedDomain& d : domains)
        result.push_back({{"name", d.Name.toStdString()}, {"routingOnly", d.RoutingOnly}});
    return result;
}

// routingOnly is true only for a JSON true; any other value, including the string "true", reads as
// false.
TResolvedDomains DomainsOf(const Json& list) {
    TResolvedDomains result;
    if (list.is_array())
        for (const Json& d : list)
            if (d.is_object() && d.value("name", Json()).is_string())
                result << TResolvedDomain{FromJsonString(d["name"].get<std::string>()),
                                          d.value("routingOnly", false) == true};
    return result;
}

// B0 goes first on the wire. AddressTexts puts the first byte back in the top eight bits, so the
// two functions round-trip.
TResolvedAddresses WireAddresses(const QList<IPv4>& servers) {
    TResolvedAddresses result;
    for (const IPv4& s : servers) {
        const char bytes[4] = {char(s.B0()), char(s.B1()), char(s.B2()), char(s.B3())};
        result << TResolvedAddress{AF_INET, QByteArray(bytes, 4)};
    }
    return result;
}

// Only 4-byte AF_INET entries become text. IPv6 servers that resolved reports are left out.
QStringList AddressTexts(const TResolvedAddresses& addresses) {
    QStringList result;
    for (const TResolvedAddress& a : addresses)
        if (a.Family == AF_INET && a.Address.size() == 4)
            result << IPv4(std::uint32_t((std::uint8_t(a.Address[0]) << 24) |
                                         (std::uint8_t(a.Address[1]) << 16) |
                                         (std::uint8_t(a.Address[2]) << 8) | std::uint8_t(a.Address[3])))
                          .ToString();
    return result;
}

class TResolvedBackEnd : public IDNSBackEnd {
public:
    TResolvedBackEnd(QDBusConnection bus, std::shared_ptr<ILogger> log)
        : FBus(std::move(bus)), FLog(std::move(log)) {
        // The D-Bus types must be registered before any call marshals a TResolvedAddresses or
        // TResolvedDomains.
        RegisterResolvedTypes();
    }

    QString Name() const override { return QStringLiteral("resolved"); }

    void Apply(const std::vector<TDNSLink>& links, const QList<IPv4>& servers, Json& record,
               const TSave& save) override {
        const TResolvedAddresses wire = WireAddresses(servers);
        for (const TDNSLink& link : links) {
            QDBusMessage reply;
            // GetLink returns the link's object path. A link that resolved refuses is skipped
            // without being recorded.
            if (!Call(link, QStringLiteral("GetLink"), {link.Index}, &reply)) continue;
            const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
            Json& entries = record["links"];
            if (!entries.is_array()) entries = Json::array();
            // A link that is already recorded keeps its first entry. Restore then brings back the
            // state from before our first change, not our own settings.
            const bool known = EntryOf(record, link) >= 0;
            if (!known) entries.push_back(Entry(link, path));
            // "set" is saved before the three calls. Restore can then tell our DNS apart even if
            // the run ends partway through.
            record["set"] = AddressesJson(wire);
            save(record, true);
            FLog->Debug(QStringLiteral("SetDNSServerSearchOrder: %1").arg(link.Description));
            // The three calls short-circuit. A busy or unknown link stops the sequence with false.
            // Any other error raises and leaves the entry recorded.
            const bool set =
                Call(link, QStringLiteral("SetLinkDNS"), {link.Index, QVariant::fromValue(wire)}) &&
                Call(link, QStringLiteral("SetLinkDomains"),
                     {link.Index, QVariant::fromValue(TResolvedDomains{{QStringLiteral("."), true}})}) &&
                Call(link, QStringLiteral("SetLinkDefaultRoute"), {link.Index, true});
            if (!set && !known) {
                // Refused before anything changed: not ours to put back.
                entries.erase(entries.size() - 1);
                save(record, true);
            }
        }
    }

    // Records each link's current state without changing anything in resolved.
    void Intend(const std::vector<TDNSLink>& links, const QList<IPv4>& servers, Json& record) override {
        Json& entries = record["links"];
        if (!entries.is_array()) entries = Json::array();
        for (const TDNSLink& link : links) {
            QDBusMessage reply;
            // A link that is already recorded, or that resolved refuses, gets no new entry.
            if (EntryOf(record, link) >= 0 || !Call(link, QStringLiteral("GetLink"), {link.Index}, &reply))
                continue;
            entries.push_back(Entry(link, reply.arguments().value(0).value<QDBusObjectPath>().path()));
        }
        // An empty server list leaves any earlier "set" as it was.
        if (!servers.isEmpty()) record["set"] = AddressesJson(WireAddresses(servers));
    }

    void Restore(const Json& record, const TSameLink& sameLink) override {
        const TResolvedAddresses set = AddressesOf(record.value("set", Json()));
        for (const Json& entry : record.value("links", Json::array())) {
            if (!entry.is_object() || !entry.value("name", Json()).is_string()) continue;
            // Entries without a name or with an index below 1 are skipped.
            const auto index = LedgerInteger(entry.value("index", Json()), 1, INT32_MAX);
            if (!index) continue;
            const QString name = FromJsonString(entry["name"].get<std::string>());
            const TDNSLink link{int(*index), name, name};
            try {
                QDBusMessage reply;
                // Both index and name must still match, so a link that has since taken a reused
                // index is not touched.
                if (!sameLink(link.Index, link.Name)) {
                    FLog->Info(QStringLiteral("Adapter %1 is gone or renamed; its DNS is left alone")
                                   .arg(LinkText(link)));
                    continue;
                }
                if (!Call(link, QStringLiteral("GetLink"), {link.Index}, &reply)) continue;
                const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
                const TResolvedAddresses dns = AddressesOf(entry.value("dns", Json()));
                // Only the DNS list is compared with what was set; domains and the default-route
                // flag are not compared. If someone else changed the DNS since, their setting
                // stays.
                if (const TResolvedAddresses now = Property<TResolvedAddresses>(path, "DNS"); now != set) {
                    // Recorded ahead of a change that never came (the run ended in between).
                    if (now == dns)
                        FLog->Debug(QStringLiteral("DNS of %1: nothing to restore").arg(LinkText(link)));
                    else
                        FLog->Info(QStringLiteral("DNS of %1 was changed by someone else; left alone")
                                       .arg(LinkText(link)));
                    continue;
                }
                const TResolvedDomains domains = DomainsOf(entry.value("domains", Json()));
                // A link that had neither DNS nor domains before is handed back with RevertLink
                // instead of being set to empty lists.
                if (dns.isEmpty() && domains.isEmpty()) {
                    Call(link, QStringLiteral("RevertLink"), {link.Index});
                    continue;
                }
                // The result is dropped: a busy or vanished link has already been logged inside
                // Call.
                Call(link, QStringLiteral("SetLinkDNS"), {link.Index, QVariant::fromValue(dns)}) &&
                    Call(link, QStringLiteral("SetLinkDomains"),
                         {link.Index, QVariant::fromValue(domains)}) &&
                    Call(link, QStringLiteral("SetLinkDefaultRoute"),
                         {link.Index, entry.value("defaultRoute", Json()) == true});
            } catch (const std::exception& e) {
                // A failure on one link is logged, and the remaining links are still restored.
                FLog->Error(QStringLiteral("Cannot restore the DNS of %1").arg(LinkText(link)), e);
            }
        }
    }

    std::optional<QStringList> Read(const std::vector<TDNSLink>& links) override {
        // When several links answer, the last one's DNS is the result. An empty list is reported
        // as nothing.
        std::optional<QStringList> result;
        for (const TDNSLink& link : links) {
            QDBusMessage reply;
            if (!Call(link, QStringLiteral("GetLink"), {link.Index}, &reply)) continue;
            result = AddressTexts(Property<TResolvedAddresses>(
                reply.arguments().value(0).value<QDBusObjectPath>().path(), "DNS"));
        }
        if (result && result->isEmpty()) result.reset();
        return result;
    }

private:
    // What the link has now, as its record keeps it.
    Json Entry(const TDNSLink& link, const QString& path) {
        // Reads DNS, Domains and DefaultRoute from the link object. These are exactly the values
        // Restore sets back.
        return {{"index", link.Index},
                {"name", link.Name.toStdString()},
                {"dns", AddressesJson(Property<TResolvedAddresses>(path, "DNS"))},
                {"domains", DomainsJson(Property<TResolvedDomains>(path, "Domains"))},
                {"defaultRoute", Property<bool>(path, "DefaultRoute")}};
    }

    // Returns the position of the entry whose index and name both match, or -1. Apply uses -1 to
    // decide whether an entry must be added.
    static int EntryOf(const Json& record, const TDNSLink& link) {
        const Json entries = record.value("links", Json::array());
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].is_object() && entries[i].value("index", Json()) == link.Index &&
                entries[i].value("name", Json()) == link.Name.toStdString())
                return int(i);
        return -1;
    }

    QDBusMessage Send(const QDBusMessage& call) {
        // The call blocks for up to Resolved::CallTimeoutMs. Any reply that is neither an answer
        // nor an error raises.
        const QDBusMessage reply = FBus.call(call, QDBus::Block, Resolved::CallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage && reply.type() != QDBusMessage::ErrorMessage)
            throw EResolverError(QStringLiteral("No answer from resolved to %1").arg(call.member()));
        return reply;
    }

    // A call of the manager about one link. A busy or unknown link is logged and gives False; any other
    // error raises.
    bool Call(const TDNSLink& link, const QString& method, const QVariantList& args,
              QDBusMessage* out = nullptr) {
        // Every call goes to the manager object; the link index travels as the first argument.
        QDBusMessage call = QDBusMessage::createMethodCall(Resolved::Service, Resolved::ManagerPath,
                                                           Resolved::ManagerInterface, method);
        call.setArguments(args);
        const QDBusMessage reply = Send(call);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // These two errors mean "skip this link". Every other error name raises with
            // resolved's own message.
            if (reply.errorName() == Resolved::LinkBusy || reply.errorName() == Resolved::NoSuchLink) {
                FLog->Info(QStringLiteral("resolved refuses %1 on %2 (%3); link skipped")
                               .arg(method, LinkText(link), reply.errorName()));
                return false;
            }
            throw EResolverError(QStringLiteral("resolved %1 on %2: %3 %4")
                                     .arg(method, LinkText(link), reply.errorName(), reply.errorMessage()));
        }
        if (out) *out = reply;
        return true;
    }

    // Properties.Get on the link interface. The value arrives wrapped in a QDBusVariant.
    template <class T> T Property(const QString& path, const char* name) {
        QDBusMessage call = QDBusMessage::createMethodCall(Resolved::Service, path,
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call.setArguments({Resolved::LinkInterface, QString::fromLatin1(name)});
        const QDBusMessage reply = Send(call);
        if (reply.type() == QDBusMessage::ErrorMessage)
            throw EResolverError(QStringLiteral("resolved property %1 of %2: %3")
                                     .arg(QLatin1String(name), path, reply.errorMessage()));
        const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
        if constexpr (std::is_same_v<T, bool>) {
            return value.toBool();
        } else {
            // List properties arrive as a QDBusArgument and are demarshalled through the operators
            // below. Anything else gives an empty T.
            if (!value.canConvert<QDBusArgument>()) return T();
            return qdbus_cast<T>(value.value<QDBusArgument>());
        }
    }

    QDBusConnection FBus;
    std::shared_ptr<ILogger> FLog;
};

} // namespace

// Marshals an address as a structure of an int32 family and a byte array, the form that SetLinkDNS
// takes.
QDBusArgument& operator<<(QDBusArgument& arg, const TResolvedAddress& value) {
    arg.beginStructure();
    arg << value.Family << value.Address;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, TResolvedAddress& value) {
    arg.beginStructure();
    arg >> value.Family >> value.Address;
    arg.endStructure();
    return arg;
}

// Marshals a domain as a structure of a string name and a boolean routing-only flag, the form that
// SetLinkDomains takes.
QDBusArgument& operator<<(QDBusArgument& arg, const TResolvedDomain& value) {
    arg.beginStructure();
    arg << value.Name << value.RoutingOnly;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, TResolvedDomain& value) {
    arg.beginStructure();
    arg >> value.Name >> value.RoutingOnly;
    arg.endStructure();
    return arg;
}

void RegisterResolvedTypes() {
    // call_once lets several back ends, in any thread, register the types only once.
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<TResolvedAddress>();
        qDBusRegisterMetaType<TResolvedAddresses>();
        qDBusRegisterMetaType<TResolvedDomain>();
        qDBusRegisterMetaType<TResolvedDomains>();
    });
}

QString ChooseDNSBackEnd(const QDBusConnection& bus, const QString& resolvConf) {
    // The file is looked at first: where it is not resolved's, the bus need not be asked.
    bool resolvedsFile = false;
    const QFileInfo entry(resolvConf);
    if (entry.isSymLink()) {
        // A link into resolved's run folder marks the file as resolved's. A regular file is judged
        // by its contents.
        resolvedsFile = entry.symLinkTarget().contains(QLatin1String("run/systemd/resolve/"));
    } else {
        try {
            const std::optional<QByteArray> text = ReadOwnFile(resolvConf);
            // The file counts as resolved's when its only nameserver is 127.0.0.53. A read error
            // counts as not resolved's.
            resolvedsFile = text && Nameservers(*text) == QStringList{QStringLiteral("127.0.0.53")};
        } catch (const Exception&) {
        }
    }
    if (!resolvedsFile || !bus.isConnected()) return QStringLiteral("file");
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << Resolved::Service;
    const QDBusMessage reply = bus.call(call, QDBus::Block, Resolved::CallTimeoutMs);
    // An error or an unanswered call leaves the file back end in place.
    const bool owned = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
    return owned ? QStringLiteral("resolved") : QStringLiteral("file");
}

std::unique_ptr<IDNSBackEnd> MakeDNSBackEnd(const QString& name, const QDBusConnection& bus,
                                            const QString& resolvConf, std::shared_ptr<ILogger> log) {
    if (name == QLatin1String("file"))
        return std::make_unique<TResolvConfBackEnd>(resolvConf, std::move(log));
    if (name == QLatin1String("resolved")) return std::make_unique<TResolvedBackEnd>(bus, std::move(log));
    // An unknown name gives a null back end.
    return nullptr;
}

} // namespace Quelmar
