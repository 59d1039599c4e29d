#include "Quelmar.ServerMetrics.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "IPHelpers.h"
#include "QuelmarNTService.Notifications.h"
#include "RTLHelpers.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

const QString ClassName = QStringLiteral("TQuelmarWinSvc");
const QString PublicIPKey = QStringLiteral("PublicIP");
const QString LocalIPKey = QStringLiteral("LocalIP");
// Answers of the provider reach log lines cut to this length.
constexpr qsizetype MaxAnswerShown = 64;
constexpr std::int64_t MsPerDay = 86400000;
// The Julian day of 1 January of year 1 in the proleptic Gregorian calendar.
constexpr qint64 FirstDayJulian = 1721426;
// How often a load update waiting for the profile-directory lock looks whether the service stops.
constexpr auto LockRetry = std::chrono::milliseconds(20);

int VersionPart(const QString& part) {
    bool ok = !part.isEmpty();
    for (const QChar c : part)
        ok = ok && c.isDigit() && c.unicode() < 0x80;
    const int value = ok ? part.toInt(&ok) : 0;
    if (!ok)
        throw EConvertError(
            QStringLiteral("'%1' is not a valid integer value").arg(LogSafeText(part, MaxAnswerShown)));
    return value;
}

// Stores the loads of the list (none after a failed download) in the catalogue's servers, saves the
// properties cache and sends 37 with the payload to the service while it is there; an error is logged and
// sends nothing. Any thread.
void StoreServersLoad(TOpenVPNServersProvider& catalogue, const QStringList& lines, ILogger& log,
                      const std::weak_ptr<IQuelmarService>& service) {
    const auto scope = log.Track(ClassName, QStringLiteral("DoUpdateServersLoad"));
    try {
        // No lines (a failed download): every stored load stays and the payload stays empty, which tells
        // clients to read the properties cache again.
        QString payload;
        if (!lines.isEmpty()) {
            payload += u'[';
            for (const QString& line : lines) {
                const qsizetype colon = line.indexOf(u':');
                if (colon < 0) continue;
                IPv4 address;
                bool numeric = false;
                const std::int32_t load = QStringView(line).sliced(colon + 1).trimmed().toInt(&numeric);
                if (!numeric || !IPv4::TryParse(line.left(colon).trimmed(), address)) continue;
                const IVPNServerListPtr servers = catalogue.GetByIP(address);
                for (const IVPNServerPtr& server : *servers) {
                    const auto holder = std::dynamic_pointer_cast<TBaseServer>(server);
                    if (!holder) continue;
                    // Only the users are merged in: a ping stored meanwhile on the owner thread stays.
                    TServerProperties users = TServerProperties::Empty();
                    users.Name = holder->ReadProperties([](const TServerProperties& p) { return p.Name; });
                    users.Ping = -1;
                    users.Usr = load;
                    holder->SetProperties(users);
                    if (payload.size() > 1) payload += u',';
                    AppendServerMetricsObject(payload, server->GetName(), -1, load);
                }
            }
            payload += u']';
        }
        catalogue.SaveProperties();
        if (const auto svc = service.lock()) NotifyTraced(log, *svc, rcEventVPNServersUpdated, payload);
    } catch (const std::exception& e) {
        log.Error(QStringLiteral("UpdateServersLoad"), e);
    }
}

} // namespace

// The name is a JSON string with its quotes, backslashes and control characters escaped: clients parse the
// payload.
void AppendServerMetricsObject(QString& payload, const QString& name, std::int32_t ping, std::int32_t usr) {
    payload += QLatin1String("{\"Name\":");
    // Names are printable ASCII nearly always: those go in as they are, one append each.
    const bool plain = std::all_of(name.begin(), name.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F && c != u'"' && c != u'\\';
    });
    if (plain) {
        payload += u'"';
        payload += name;
        payload += u'"';
    } else {
        payload += QString::fromStdString(nlohmann::json(name.toStdString()).dump());
    }
    payload += QLatin1String(",\"Ping\":");
    payload += QString::number(ping);
    payload += QLatin1String(",\"Usr\":");
    payload += QString::number(usr);
    payload += u'}';
}

QString ServerMetricsObject(const QString& name, std::int32_t ping, std::int32_t usr) {
    QString object;
    AppendServerMetricsObject(object, name, ping, usr);
    return object;
}

// ---- Versions and the clock ----------------------------------------------------------------------------

TVersion TVersion::Parse(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() < 2 || parts.size() > 4) throw EArgumentException(QStringLiteral("version"));
    TVersion version;
    version.Major = VersionPart(parts[0]);
    version.Minor = VersionPart(parts[1]);
    if (parts.size() > 2) version.Build = VersionPart(parts[2]);
    if (parts.size() > 3) version.Revision = VersionPart(parts[3]);
    return version;
}

QString TVersion::ToString() const {
    QString text = QStringLiteral("%1.%2").arg(Major).arg(Minor);
    if (Build) text += QStringLiteral(".%1").arg(*Build);
    if (Revision) text += QStringLiteral(".%1").arg(*Revision);
    return text;
}

std::int64_t DateTimeToMilliseconds(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    const std::int64_t days = local.date().toJulianDay() - FirstDayJulian + 1;
    return days * MsPerDay + local.time().msecsSinceStartOfDay();
}

// ---- Downloads -----------------------------------------------------------------------------------------

TServerMetrics::TServerMetrics()
    : FVersion(QStringLiteral(QUELMAR_VERSION)), FAlive(std::make_shared<std::atomic<bool>>(true)),
      FDownloadsCancelled(std::make_shared<std::atomic<bool>>(false)) {
    FLockedLoad.JoinsRunning = false;
}

TServerMetrics::~TServerMetrics() {
    FAlive->store(false);
    // Before anything its worker's end could reach.
    FPingSender.reset();
}

bool TServerMetrics::CancelDownloads(int timeoutMs) {
    FDownloadsCancelled->store(true);
    return TTask::WaitForAll(FFetchTasks, timeoutMs);
}

QString TServerMetrics::Setting(TConfigItemID item) const {
    return FCfg->GetValue(item).ToString();
}

THttpRequest TServerMetrics::MakeRequest() const {
    THttpRequest request;
    request.Debug = FCfg->GetBool(TConfigItemID::Debug);
    // The address, load and version answers carry no code and no credentials; the provider's default
    // address endpoints are plain http.
    request.AllowPlainHttp = true;
    request.Cancelled = CancelledCheck();
    return request;
}

std::function<bool()> TServerMetrics::CancelledCheck() const {
    return [alive = FAlive, cancelled = FDownloadsCancelled] { return !alive->load() || cancelled->load(); };
}

void TServerMetrics::Request(TFetchSlot& slot, std::uint64_t key, TCompletion done, TFetchBody body,
                             TApply apply) {
    if (!slot.Running) {
        slot.Key = key;
        if (done) slot.Joined.push_back(std::move(done));
        StartFetch(slot, std::move(body), std::move(apply));
        return;
    }
    // An answer fetched under another key would be dropped: such a request gets a fetch of its own next.
    if (slot.JoinsRunning && key == slot.Key) {
        if (done) slot.Joined.push_back(std::move(done));
        return;
    }
    slot.NextKey = key;
    slot.NextBody = std::move(body);
    slot.NextApply = std::move(apply);
    slot.Next.push_back(done ? std::move(done) : TCompletion([] {}));
}

void TServerMetrics::StartFetch(TFetchSlot& slot, TFetchBody body, TApply apply) {
    if (FDownloadsCancelled->load()) return;
    slot.Running = true;
    auto fetch = [body, fetcher = FFetcher] { return body(*fetcher); };
    std::erase_if(FFetchTasks, [](const std::shared_ptr<ITask>& t) { return t->Wait(0); });
    const auto task = TTaskEx<TFetched>::RunEx(fetch);
    FFetchTasks.push_back(task);
    task->ContinueWith(
        [this, &slot, apply, alive = FAlive,
         cancelled = FDownloadsCancelled](const std::shared_ptr<ITaskEx<TFetched>>& task) {
            if (!alive->load() || cancelled->load()) return;
            const TFetched fetched =
                task->GetStatus() == TTaskStatus::Completed ? task->GetValue() : TFetched{};
            std::vector<TCompletion> joined;
            joined.swap(slot.Joined);
            slot.Running = false;
            // The completions run, and a waiting request gets its fetch, even when applying fails.
            std::exception_ptr failure;
            try {
                apply(fetched, slot.Key);
            } catch (...) {
                failure = std::current_exception();
            }
            for (const TCompletion& done : joined)
                done();
            if (alive->load() && !slot.Running && !slot.Next.empty()) {
                slot.Key = slot.NextKey;
                slot.Joined.swap(slot.Next);
                StartFetch(slot, std::exchange(slot.NextBody, {}), std::exchange(slot.NextApply, {}));
            }
            if (failure) std::rethrow_exception(failure);
        },
        tcoAlways, true);
}

TServerMetrics::TFetchBody TServerMetrics::ListFetch(TConfigItemID urlsItem) const {
    return [urls = Setting(urlsItem), request = MakeRequest()](THttpFetcher& fetcher) {
        TFetched fetched;
        fetched.Ok = fetcher.DownloadList(urls, fetched.Lines, request);
        return fetched;
    };
}

// ---- Public address ------------------------------------------------------------------------------------

void TServerMetrics::UpdatePublicIP(TCompletion done) {
    const QStringList urls = MultiLineToArray(Setting(TConfigItemID::PublicIPProviders));
    const THttpRequest request = MakeRequest();
    Request(
        FPublicIP, ConnectionGeneration ? ConnectionGeneration() : 0, std::move(done),
        [urls, request](THttpFetcher& fetcher) {
            TFetched fetched;
            fetched.Ok = fetcher.HttpGetText(urls, fetched.Text, request);
            return fetched;
        },
        [this](const TFetched& fetched, std::uint64_t generation) { StorePublicIP(fetched, generation); });
}

void TServerMetrics::StorePublicIP(const TFetched& fetched, std::uint64_t generation) {
    if (!fetched.Ok) return;
    if (ConnectionGeneration && ConnectionGeneration() != generation) {
        FLog->Debug(QStringLiteral("Public IP answer dropped: the connection changed while it was fetched"));
        return;
    }
    if (fetched.Text == FLocalCfg->GetValue(PublicIPKey).ToString()) return;
    IPv4 address;
    if (!IPv4::TryParse(fetched.Text, address)) {
        FLog->Error(QStringLiteral("IP address not valid: ") + LogSafeText(fetched.Text, MaxAnswerShown));
        return;
    }
    FLocalCfg->SetValue(PublicIPKey, Variant(address.ToString()));
    if (!(Connected && Connected())) FLocalCfg->SetValue(LocalIPKey, Variant(address.ToString()));
}

void TServerMetrics::LocalConfigValueChanged(IDynamicConfiguration* /*sender*/, const QString& key) {
    if (key != PublicIPKey) return;
    NotifyTraced(*FLog, *FSvc, rcEventPublicIPChanged, FLocalCfg->GetValue(PublicIPKey).ToString());
}

// ---- Server loads --------------------------------------------------------------------------------------

void TServerMetrics::UpdateServersLoad(TCompletion done) {
    if (CheckNetwork(*FLocalCfg, *FLog).Code != rcOK || (DownloadRunning && DownloadRunning())) {
        if (done) done();
        return;
    }
    // With 20,000 servers the reload, the store and the payload's send take a tenth of a second and more:
    // the task does them, and the owner thread stays free for other callers. The pipe takes records from
    // any thread. The task holds only what outlives this object, and the service only weakly (it holds
    // this object).
    TFetchBody body = [fetch = ListFetch(TConfigItemID::ServerLoadProviders), catalogue = FPrvServers,
                       log = FLog, service = std::weak_ptr(FSvc), fileOp = FServerListFileOp,
                       cancelled = CancelledCheck()](THttpFetcher& fetcher) {
        TFetched fetched = fetch(fetcher);
        // A profile swap holds the lock while it moves the files: waited for, so that the loads reach the
        // catalogue read after it; the stop ends the wait.
        std::unique_lock lock(*fileOp, std::defer_lock);
        while (!cancelled() && !lock.try_lock())
            std::this_thread::sleep_for(LockRetry);
        if (cancelled()) return fetched;
        try {
            catalogue->ReloadServerList();
        } catch (const std::exception& e) {
            log->Error(QStringLiteral("UpdateServersLoad"), e);
            return fetched;
        }
        if (cancelled()) return fetched;
        // 37 goes out under the lock: a profile refresh's own list goes out after it.
        StoreServersLoad(*catalogue, fetched.Lines, *log, service);
        return fetched;
    };
    Request(FLockedLoad, 0, std::move(done), std::move(body), [](const TFetched&, std::uint64_t) {});
}

void TServerMetrics::DoUpdateServersLoad(TCompletion done) {
    Request(FLoad, 0, std::move(done), ListFetch(TConfigItemID::ServerLoadProviders),
            [this](const TFetched& fetched, std::uint64_t) { ApplyServersLoad(fetched.Lines); });
}

void TServerMetrics::ApplyServersLoad(const QStringList& lines) {
    StoreServersLoad(*FPrvServers, lines, *FLog, FSvc);
}

// ---- Version check -------------------------------------------------------------------------------------

void TServerMetrics::CheckForUpdates(TUpdateCompletion done) {
    if (!FVersionCheck.Running) FLog->Info(QStringLiteral("Checking for software updates"));
    TCompletion completion;
    if (done)
        completion = [this, done = std::move(done)] { done(FUpdateResult, FCurrentVersion, FNewVersion); };
    Request(FVersionCheck, 0, std::move(completion), ListFetch(TConfigItemID::ClientVersionProviders),
            [this](const TFetched& fetched, std::uint64_t) { ApplyVersion(fetched); });
}

void TServerMetrics::ApplyVersion(const TFetched& fetched) {
    FUpdateResult = false;
    FCurrentVersion.clear();
    FNewVersion.clear();
    try {
        const TVersion current = TVersion::Parse(FVersion);
        FCurrentVersion = current.ToString();
        if (!fetched.Ok) {
            FLog->Error(QStringLiteral("Failed to check updates"));
            return;
        }
        for (const QString& line : fetched.Lines) {
            const qsizetype equals = line.indexOf(u'=');
            if (equals >= 0 &&
                line.left(equals).compare(QLatin1String("Version"), Qt::CaseInsensitive) == 0) {
                FNewVersion = line.mid(equals + 1).trimmed();
                break;
            }
        }
        if (FNewVersion.isEmpty()) {
            FLog->Error(QStringLiteral("Failed to get version info"));
            return;
        }
        FCfg->SetValue(TConfigItemID::UpdateCheckTimestamp,
                       Variant(static_cast<long long>(DateTimeToMilliseconds(QDateTime::currentDateTime()))));
        const TVersion next = TVersion::Parse(FNewVersion);
        FLog->Info(QStringLiteral("Current version: %1; last version: %2").arg(FCurrentVersion, FNewVersion));
        FUpdateResult = true;
        if (next > current) NotifyTraced(*FLog, *FSvc, rcEventNewVersionAvailable, FNewVersion);
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("CheckForUpdates"), e);
    }
}

} // namespace Quelmar
