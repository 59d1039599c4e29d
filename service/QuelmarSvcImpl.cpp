/*
 * Implements TQuelmarSvc's methods over two frames: Call runs a method's work at once and returns
 * its result, while CallDelayed hands the work an answer that the controller's completion calls
 * later, replying through the bus message kept from the call. Both frames keep a tracking scope
 * open for the call and write the argument and result lines. An exception in the work goes through
 * Fail, which logs it and sends it as a bus error or, outside the bus, raises it again. Refused
 * checks text arguments against their bounds before any frame runs, and Register and Unregister
 * export the adaptor at the object path on one connection.
 */
#include "QuelmarSvcImpl.h"

#include <QDBusMessage>
#include <QRegularExpression>
#include <optional>

#include "Exceptions.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.HttpFetcher.h"
#include "QuelmarNTService.h"
#include "QuelmarSvcAdaptor.h"

namespace Quelmar {

namespace {

const QString kClassName = QStringLiteral("TQuelmarSvc");
const QString kSelectedServerKey = QStringLiteral("SelectedServer");
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
// A caller's text in a log line (which reaches every pipe client too) is cut here.
constexpr qsizetype kShownChars = 255;

QString Shown(const QString& text) {
    return LogSafeText(text, kShownChars);
}

// Rethrows only to read the message; an exception not derived from std::exception gives "Unknown
// exception".
QString FailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return ExceptionMessage(e);
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

// Gives e.g. "TQuelmarSvc.Connect failed: <message cut to 255 characters>".
void LogFailure(ILogger& log, const QString& method, const QString& message) {
    log.Error(QStringLiteral("%1.%2 failed: %3").arg(kClassName, method, Shown(message)));
}

} // namespace

TQuelmarSvc::TQuelmarSvc(std::shared_ptr<ILogger> log, IObservableDynamicConfigurationPtr localCfg,
                         IWritableConfigurationPtr cfg, IConfigurationWriterPtr configWriter,
                         TOpenVPNServersProviderPtr prvServers, std::shared_ptr<TQuelmarWinSvc> winSvc)
    : FLog(std::move(log)), FLocalCfg(std::move(localCfg)), FCfg(std::move(cfg)),
      FConfigWriter(std::move(configWriter)), FPrvServers(std::move(prvServers)), FWinSvc(std::move(winSvc)) {
    QuelmarSvcLib::RegisterTypes();
    // The adaptor gets this object as its Qt parent, so it is deleted with it; the types are
    // registered before it is made.
    new TQuelmarSvcAdaptor(this);
    FLog->Info(QStringLiteral("COM object initialized"));
}

TQuelmarSvc::~TQuelmarSvc() {
    Unregister();
}

// A second call returns False without touching the first registration; the connection is copied
// because registerObject needs a non-const one, and kept so that Unregister leaves the same
// connection.
bool TQuelmarSvc::Register(const QDBusConnection& bus) {
    if (FRegistered) return false;
    QDBusConnection connection = bus;
    if (!connection.registerObject(QuelmarSvcLib::ObjectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    FBus = connection;
    FRegistered = true;
    return true;
}

void TQuelmarSvc::Unregister() {
    if (!FRegistered) return;
    FBus.unregisterObject(QuelmarSvcLib::ObjectPath);
    FRegistered = false;
}

// ---- Frame and results ---------------------------------------------------------------------------------

QString TQuelmarSvc::ResultText(const TCOMResult& result) {
    // The message and value may hold a caller's text: control characters are never written as they are.
    const auto clean = [](const QString& text) { return LogSafeText(text, text.size()); };
    // The description is looked up by the code as an index. Example: rcOK, message "x", value "y"
    // gives "[OK: 'x'] y"; with an empty message and a null value just "[OK]".
    QString text = result.Code == rcOK ? QStringLiteral("[OK") : u'[' + IPCResultDescription[result.Code];
    if (!result.Msg.isEmpty()) text += QStringLiteral(": '") + clean(result.Msg) + u'\'';
    text += u']';
    if (!result.Value.IsNull()) text += u' ' + clean(result.Value.ToString());
    return text;
}

TCOMResult TQuelmarSvc::MakeResult(std::int32_t code, const QString& msg, const Variant& value) {
    // Any integer passes through as a code, so the controller's state codes come out unchanged.
    return {static_cast<COMResultCode>(code), msg, value};
}

TCOMResult TQuelmarSvc::GetStateResult(TQuelmarWinSvc& winSvc) {
    // Stays rcUndefined if the controller sets no state; an empty name gives a null value, which
    // ResultText leaves out.
    std::int32_t state = rcUndefined;
    QString name;
    winSvc.GetConnectionState(state, name);
    return MakeResult(state, name, name.isEmpty() ? Variant() : Variant(name));
}

TCOMResult TQuelmarSvc::Call(const QString& method, const QString& argsLine, const TWork& work) {
    const auto scope = FLog->Track(kClassName, method);
    try {
        // A null argument line writes nothing; an empty but non-null one would still write an
        // empty line.
        if (!argsLine.isNull()) FLog->Debug(argsLine);
        const TOutcome outcome = work();
        if (outcome.Logged) FLog->Debug(ResultText(outcome.Result));
        return outcome.Result;
    } catch (...) {
        // On the bus an error reply is sent, and the default result returned after it is not used;
        // outside the bus Fail raises the exception again.
        Fail(method, std::current_exception());
    }
    return {};
}

TCOMResult TQuelmarSvc::CallDelayed(const QString& method, const TDelayedWork& work) {
    const auto scope = FLog->Track(kClassName, method);
    // Decided once here, since the answer may run after this slot has returned and its bus context
    // is gone.
    const bool onBus = calledFromDBus();
    // One answer a call; outside the bus it can only be returned when it comes before the return.
    struct TKept {
        bool Answered = false;
        std::optional<TCOMResult> Result;
        std::exception_ptr Failure;
    };
    const auto kept = std::make_shared<TKept>();
    // Tells the bus layer not to send the slot's return value; the answer sends the reply itself,
    // from the message and connection it keeps.
    if (onBus) setDelayedReply(true);
    const TAnswer answer =
        [log = FLog, method, kept, onBus, request = onBus ? message() : QDBusMessage(),
         bus = onBus ? connection() : QDBusConnection(QString())](const std::function<TCOMResult()>& make) {
            // Only the first answer counts; later calls do nothing.
            if (std::exchange(kept->Answered, true)) return;
            try {
                kept->Result = make();
                log->Debug(ResultText(*kept->Result));
            } catch (...) {
                kept->Failure = std::current_exception();
            }
            // Off the bus the result or failure stays in kept for this frame to return or raise.
            if (!onBus) return;
            QDBusMessage reply;
            if (kept->Failure) {
                const QString message = FailureMessage(kept->Failure);
                LogFailure(*log, method, message);
                reply = request.createErrorReply(QuelmarSvcLib::ExceptionError, message);
            } else {
                reply = request.createReply(QVariant::fromValue(*kept->Result));
            }
            QDBusConnection(bus).send(reply);
        };
    try {
        work(answer);
        // A failure raised while building the result is raised again here, so that the handler
        // below passes it to Fail, which raises it to the direct caller.
        if (!onBus && kept->Failure) std::rethrow_exception(kept->Failure);
    } catch (...) {
        // A reply that went out already stands.
        if (onBus && kept->Answered)
            LogFailure(*FLog, method, FailureMessage(std::current_exception()));
        else
            Fail(method, std::current_exception());
        return {};
    }
    // No result and no failure off the bus means the work has not called the answer by now.
    if (!onBus && !kept->Result)
        throw EInvalidOperation(method + QStringLiteral(" answers later: call it over the bus"));
    // On the bus this default is discarded, because the reply is delayed.
    return kept->Result.value_or(TCOMResult{});
}

bool TQuelmarSvc::Refused(const QString& method, const QString& argument, const QString& value,
                          qsizetype bound, bool bytes) {
    // Characters are UTF-16 units. Example: "é" counts 1 character but 2 bytes; a size equal to
    // the bound is taken.
    const qsizetype size = bytes ? value.toUtf8().size() : value.size();
    if (size <= bound) return false;
    const QString unit = bytes ? QStringLiteral("bytes") : QStringLiteral("characters");
    FLog->Warn(QStringLiteral("%1.%2: %3 of %4 %5 refused, at most %6 are taken")
                   .arg(kClassName, method, argument)
                   .arg(size)
                   .arg(unit)
                   .arg(bound));
    const QString message = QStringLiteral("%1 is longer than %2 %3").arg(argument).arg(bound).arg(unit);
    // Off the bus the refusal is an exception; on the bus the caller gets InvalidArgs, and True
    // makes the method return with nothing done.
    if (!calledFromDBus()) throw EArgumentException(message);
    sendErrorReply(kInvalidArgs, message);
    return true;
}

void TQuelmarSvc::Fail(const QString& method, std::exception_ptr failure) {
    const QString message = FailureMessage(failure);
    LogFailure(*FLog, method, message);
    if (!calledFromDBus()) std::rethrow_exception(failure);
    sendErrorReply(QuelmarSvcLib::ExceptionError, message);
}

// ---- The methods ---------------------------------------------------------------------------------------

TCOMResult TQuelmarSvc::GetSystemState() {
    return CallDelayed(QStringLiteral("GetSystemState"), [this](const TAnswer& answer) {
        FWinSvc->GetSystemState([answer](const TSystemState& state) {
            // The state is taken by reference, which holds because the answer runs its builder at
            // once.
            answer([&state] { return MakeResult(rcOK, QString(), Variant(state.ToJson())); });
        });
    });
}

TCOMResult TQuelmarSvc::GetServers() {
    return Call(QStringLiteral("GetServers"), QString(),
                [] { return MakeResult(rcErrorNotImplemented, QString()); });
}

TCOMResult TQuelmarSvc::Connect(const QString& ServerName, const QString& Credentials) {
    const QString method = QStringLiteral("Connect");
    // The server name is checked first, so when both are too long only it is reported.
    if (Refused(method, QStringLiteral("ServerName"), ServerName, MaxServerNameChars, false) ||
        Refused(method, QStringLiteral("Credentials"), Credentials, MaxCredentialsBytes, true))
        return {};
    // The credentials are never logged.
    return Call(method, QStringLiteral("ServerName: '") + Shown(ServerName) + u'\'', [&] {
        // A request refused while a server is held must not retarget that server's reconnect.
        std::optional<Variant> held;
        // The earlier selection is saved only while the controller holds a server, so only then
        // can it be put back.
        if (FWinSvc->HoldsServer()) held = FLocalCfg->GetValue(kSelectedServerKey);
        // Written before Connect so that the controller reads the new name; an empty name keeps
        // the current selection.
        if (!ServerName.isEmpty()) FLocalCfg->SetValue(kSelectedServerKey, Variant(ServerName));
        // A refused request puts the held server back; the result is the connection state after
        // the attempt either way.
        if (!FWinSvc->Connect(Credentials) && held) FLocalCfg->SetValue(kSelectedServerKey, *held);
        return GetStateResult(*FWinSvc);
    });
}

TCOMResult TQuelmarSvc::Disconnect() {
    return Call(QStringLiteral("Disconnect"), QString(), [this] {
        FWinSvc->Disconnect();
        return GetStateResult(*FWinSvc);
    });
}

TCOMResult TQuelmarSvc::Reconnect(const QString& ServerName) {
    const QString method = QStringLiteral("Reconnect");
    if (Refused(method, QStringLiteral("ServerName"), ServerName, MaxServerNameChars, false)) return {};
    // The bound is still checked, though the method answers rcErrorNotImplemented.
    return Call(method, QStringLiteral("ServerName: '") + Shown(ServerName) + u'\'',
                [] { return MakeResult(rcErrorNotImplemented, QString()); });
}

TCOMResult TQuelmarSvc::KillSwitch(bool Enabled) {
    return Call(
        QStringLiteral("KillSwitch"), QStringLiteral("Enabled: ") + (Enabled ? "-1" : "0"),
        [&]() -> TOutcome {
            // Disabling is never refused.
            if (Enabled && !FCfg->GetBool(TConfigItemID::KillSwitchNIC) &&
                !FCfg->GetBool(TConfigItemID::KillSwitchFirewall))
                return {MakeResult(rcErrorUnknown, QStringLiteral("KillSwitch is not configured")), false};
            // Reached for every disable, and for an enable when the NIC or the firewall kill
            // switch is configured; a refused enable writes no result line.
            FWinSvc->SetKillSwitch(Enabled);
            return MakeResult(rcOK, QString());
        });
}

TCOMResult TQuelmarSvc::SaveConfiguration(const QString& Config) {
    const QString method = QStringLiteral("SaveConfiguration");
    if (Refused(method, QStringLiteral("Config"), Config, MaxTextBytes, true)) return {};
    // The arguments' line is logged only in debug mode, and masking reads the whole change once more.
    const QString argsLine = FLog->IsEnabled(TLogLevel::Debug)
                                 ? QStringLiteral("Config: '") + Shown(MaskChangeJson(Config)) + u'\''
                                 : QString();
    return Call(method, argsLine, [&] {
        // A text that is no change list is refused before anything is written.
        const std::vector<TConfAttr> changes = ParseChanges(Config);
        FConfigWriter->SaveChanges(FCfg->SerializeChanges());
        // After the service's own changes, so that the client's values win; only the items a client may
        // change are written.
        FConfigWriter->SaveChanges(changes, IsClientWritableKey);
        // The configuration is read again, so the auto-start mode below follows the saved values.
        FCfg->Reset();
        FWinSvc->SetAutoStartMode(FCfg->GetBool(TConfigItemID::RunOnStartup),
                                  FCfg->GetBool(TConfigItemID::AlwaysMinimized));
        return MakeResult(rcOK, QString());
    });
}

TCOMResult TQuelmarSvc::ReloadServers() {
    // Answers rcOK at once, whatever the refresh brings.
    return Call(QStringLiteral("ReloadServers"), QString(), [this] {
        // The refresh runs on its task; its outcome reaches the clients on the pipe.
        FWinSvc->ReloadServersAsync();
        return MakeResult(rcOK, QString());
    });
}

TCOMResult TQuelmarSvc::UpdateServersLoad() {
    return CallDelayed(QStringLiteral("UpdateServersLoad"), [this](const TAnswer& answer) {
        // The completion carries nothing, so the answer is always rcOK.
        FWinSvc->UpdateServersLoad([answer] { answer([] { return MakeResult(rcOK, QString()); }); });
    });
}

TCOMResult TQuelmarSvc::UpdateServersPing(const QString& ServerList) {
    const QString method = QStringLiteral("UpdateServersPing");
    if (Refused(method, QStringLiteral("ServerList"), ServerList, MaxTextBytes, true)) return {};
    return Call(method, QStringLiteral("ServerList: ") + Shown(ServerList), [&] {
        std::optional<QStringList> names;
        // An empty list passes no names; a list of blanks passes an empty one. Example: "
        // de1\r\nfr2 " gives ["DE1", "FR2"]; blank lines inside the text stay as empty names.
        if (!ServerList.isEmpty()) {
            const QString text = ServerList.trimmed().toUpper();
            static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
            names = text.isEmpty() ? QStringList() : text.split(lineBreak);
        }
        // The controller's False becomes rcErrorUnknown with no message.
        return FWinSvc->UpdateServersPing(names) ? MakeResult(rcOK, QString())
                                                 : MakeResult(rcErrorUnknown, QString());
    });
}

TCOMResult TQuelmarSvc::CheckUpdates() {
    return CallDelayed(QStringLiteral("CheckUpdates"), [this](const TAnswer& answer) {
        FWinSvc->CheckForUpdates([answer](bool ok, const QString& current, const QString& next) {
            answer([&] {
                // Example: current "1.2" and next "1.3" give rcEventNewVersionAvailable with
                // "1.3"; equal texts give rcOK; a failed check or an empty next gives
                // rcErrorUnknown.
                if (!ok || next.isEmpty())
                    return MakeResult(rcErrorUnknown, QStringLiteral("Failed to check updates"));
                // Any other text counts, a lower version too: the controller announces only higher ones.
                return current != next ? MakeResult(rcEventNewVersionAvailable, next)
                                       : MakeResult(rcOK, QStringLiteral("No updates available"));
            });
        });
    });
}

TCOMResult TQuelmarSvc::CheckAlive() {
    // No scope and no lines: clients call it to see that the service answers.
    return MakeResult(rcOK, QString());
}

TCOMResult TQuelmarSvc::CheckConnection() {
    return CallDelayed(QStringLiteral("CheckConnection"), [this](const TAnswer& answer) {
        FWinSvc->CheckConnection(
            false, [answer, winSvc = FWinSvc] { answer([&winSvc] { return GetStateResult(*winSvc); }); });
    });
}

} // namespace Quelmar
