#pragma once
// TQuelmarSvc: the service's request object, serving com.tamsbury.IQuelmarSvc at /com/tamsbury/QuelmarSvc
// through the adaptor generated from the interface's XML. One object serves every client for the service's
// life. Each method is a thin shell around the controller or the configuration writer: it logs, does the
// work and packs the outcome into a TCOMResult; most outcomes reach the clients later on the pipe.
//
// Calls arrive on the owner thread one at a time. A method whose answer needs a download (UpdateServersLoad,
// CheckUpdates, CheckConnection, and GetSystemState while the public address is unknown) answers with a
// delayed reply once the controller's completion comes; other calls are served meanwhile. An exception in
// a method becomes the bus error QuelmarSvcLib::ExceptionError with its message, and text arguments past
// their bounds get org.freedesktop.DBus.Error.InvalidArgs with nothing done.
//
// The program creates it with the controller and its collaborators once the controller is ready, then
// calls Register on its system-bus connection before it requests the bus name.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.ServerCollection.h"
#include "QuelmarSvcLib_TLB.h"

namespace Quelmar {

class TQuelmarWinSvc;

class TQuelmarSvc : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    // The bounds of the text arguments: a server name in characters, the others in UTF-8 bytes as sent.
    static constexpr qsizetype MaxServerNameChars = Quelmar::MaxServerNameChars;
    static constexpr qsizetype MaxCredentialsBytes = 64 * 1024;
    static constexpr qsizetype MaxTextBytes = 1024 * 1024;

    std::shared_ptr<ILogger> FLog;
    IObservableDynamicConfigurationPtr FLocalCfg;
    IWritableConfigurationPtr FCfg;
    IConfigurationWriterPtr FConfigWriter;
    // Not used by the methods; held for the service's life as the rest are.
    TOpenVPNServersProviderPtr FPrvServers;
    std::shared_ptr<TQuelmarWinSvc> FWinSvc;

    // Logs "COM object initialized".
    TQuelmarSvc(std::shared_ptr<ILogger> log, IObservableDynamicConfigurationPtr localCfg,
                IWritableConfigurationPtr cfg, IConfigurationWriterPtr configWriter,
                TOpenVPNServersProviderPtr prvServers, std::shared_ptr<TQuelmarWinSvc> winSvc);
    // Unregisters the object.
    ~TQuelmarSvc() override;
    TQuelmarSvc(const TQuelmarSvc&) = delete;
    TQuelmarSvc& operator=(const TQuelmarSvc&) = delete;

    // Serves the interface at QuelmarSvcLib::ObjectPath on this connection; False when the path is taken
    // there or the object is registered already. Requesting the bus name is the program's part.
    bool Register(const QDBusConnection& bus);
    // Stops serving; calls already answered later still get their answers.
    void Unregister();

    // The result line of a result ("[OK] ...", "[<description>: 'msg'] value"), as the methods log it.
    static QString ResultText(const TCOMResult& result);

    // The interface, in its order. Called directly rather than over the bus, a method whose answer comes
    // later raises EInvalidOperation when its answer is not there by its return.
public slots:
    Quelmar::TCOMResult GetSystemState();
    Quelmar::TCOMResult GetServers();
    Quelmar::TCOMResult Connect(const QString& ServerName, const QString& Credentials);
    Quelmar::TCOMResult Disconnect();
    Quelmar::TCOMResult Reconnect(const QString& ServerName);
    Quelmar::TCOMResult KillSwitch(bool Enabled);
    Quelmar::TCOMResult SaveConfiguration(const QString& Config);
    Quelmar::TCOMResult ReloadServers();
    Quelmar::TCOMResult UpdateServersLoad();
    Quelmar::TCOMResult UpdateServersPing(const QString& ServerList);
    Quelmar::TCOMResult CheckUpdates();
    Quelmar::TCOMResult CheckAlive();
    Quelmar::TCOMResult CheckConnection();

private:
    // What a method's work gives: its result, and whether the result line is written.
    struct TOutcome {
        TCOMResult Result;
        bool Logged = true;
        TOutcome(const TCOMResult& result, bool logged = true) : Result(result), Logged(logged) {}
    };
    using TWork = std::function<TOutcome()>;
    // Hands a method's result over when it is known: the answer builds it, writes the result line and
    // sends the reply (or the bus error when building it raises).
    using TAnswer = std::function<void(const std::function<TCOMResult()>& make)>;
    using TDelayedWork = std::function<void(const TAnswer& answer)>;

    // The method frame: the scope, the argument line (when not null), the work and the result line.
    TCOMResult Call(const QString& method, const QString& argsLine, const TWork& work);
    // The same for a method answered later, through the answer.
    TCOMResult CallDelayed(const QString& method, const TDelayedWork& work);
    // Refuses an argument past its bound: a Warn line without the value and InvalidArgs. False when the
    // argument is within it.
    bool Refused(const QString& method, const QString& argument, const QString& value, qsizetype bound,
                 bool bytes);
    // Sends the exception as the bus error (raises it again outside the bus).
    void Fail(const QString& method, std::exception_ptr failure);
    static TCOMResult MakeResult(std::int32_t code, const QString& msg, const Variant& value = Variant());
    // The connection's state code, with the server's name as message and value.
    static TCOMResult GetStateResult(TQuelmarWinSvc& winSvc);

    QDBusConnection FBus{QString()};
    bool FRegistered = false;
};

} // namespace Quelmar
