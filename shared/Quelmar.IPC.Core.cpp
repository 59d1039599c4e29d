/*
 * Implements the shared IPC vocabulary: a lazily built table of English descriptions for the
 * result codes, the conversion of a bus result into the client's record, and the JSON form of the
 * state snapshot. FromValue passes its text to FromJson. FromJson reads each member through small
 * helpers, which leave absent members at their defaults and raise the JSON reader's type error for
 * a member of the wrong kind.
 */
#include "Quelmar.IPC.Core.h"

#include <array>
#include <cstdint>

#include "VariantJson.h"

namespace Quelmar {

namespace {

// Codes with no line here, such as 2 to 9 or rcEventTempCustomDNS (131), keep an empty text.
std::array<QString, TIPCResultDescription::Count> MakeDescriptions() {
    std::array<QString, TIPCResultDescription::Count> d;
    d[rcUndefined] = QStringLiteral("Undefined result");
    d[rcOK] = QStringLiteral("Operation completed successfully");
    d[rcStateConnected] = QStringLiteral("Connected");
    d[rcStateNotConnected] = QStringLiteral("Not connected");
    d[rcStateConnecting] = QStringLiteral("Connecting");
    d[rcStateDisconnecting] = QStringLiteral("Disconnecting");
    d[rcStateMetadataUpdating] = QStringLiteral("Updating servers metadata");
    d[rcStateNetworkError] = QStringLiteral("Network error");
    d[rcEvent] = QStringLiteral("Event occured");
    d[rcEventLog] = QStringLiteral("Log");
    d[rcEventLogFile] = QStringLiteral("Log to file");
    d[rcEventLogConsole] = QStringLiteral("Log to console");
    d[rcEventAlert] = QStringLiteral("Alert");
    d[rcEventError] = QStringLiteral("Error");
    d[rcEventFatal] = QStringLiteral("Fatal error");
    d[rcEventAppConnected] = QStringLiteral("Application connected");
    d[rcEventAppDisconnected] = QStringLiteral("Application disconnected");
    d[rcEventConnectionError] = QStringLiteral("Connection error");
    d[rcEventVPNStateChanged] = QStringLiteral("VPN state changed");
    d[rcEventKillSwitchActivated] = QStringLiteral("Kill switch state changed");
    d[rcEventPublicIPChanged] = QStringLiteral("Public IP changed");
    d[rcEventConfigChanged] = QStringLiteral("Configuration changed");
    d[rcEventVPNServersUpdated] = QStringLiteral("VPN servers updated");
    d[rcEventNewVersionAvailable] = QStringLiteral("Application update available");
    d[rcErrorNotImplemented] = QStringLiteral("Not implemented");
    d[rcErrorException] = QStringLiteral("Exception raised");
    d[rcErrorUnknown] = QStringLiteral("Unknown error");
    return d;
}

void ReadText(const Json& object, const char* name, QString& field) {
    // Reads the member only when it is present; a member that is not a string raises the reader's
    // type error from get.
    if (const auto it = object.find(name); it != object.end()) field = FromJsonString(it->get<std::string>());
}

template <class T> void ReadValue(const Json& object, const char* name, T& field) {
    // The wrong kind of value, such as a number read into a bool, raises the reader's type error
    // from get.
    if (const auto it = object.find(name); it != object.end()) field = it->get<T>();
}

// The reader would convert a flag, a fraction or any number that does not fit, so only integers in the
// 32-bit range are taken.
void ReadInt32(const Json& object, const char* name, std::int32_t& field) {
    const auto it = object.find(name);
    if (it == object.end()) return;
    // For example, 3000000000 is unsigned and above INT32_MAX, 1.5 is neither kind of integer, and
    // true is not a number, so each of them raises; -5 is a signed integer within the range and is
    // accepted.
    const bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT32_MAX
                      : it->is_number_integer()
                          ? it->get<std::int64_t>() >= INT32_MIN && it->get<std::int64_t>() <= INT32_MAX
                          : false;
    if (!fits)
        throw Json::type_error::create(302, std::string(name) + " must be an integer in the 32-bit range",
                                       &*it);
    // This line is reached only after the range check, so the conversion cannot wrap.
    field = it->get<std::int32_t>();
}

} // namespace

// Holds no data; the table lives in a function-local static inside operator[] and is built on
// first use, with the one-time initialisation the language guarantees for such statics.
const TIPCResultDescription IPCResultDescription;

const QString& TIPCResultDescription::operator[](std::int64_t code) const {
    static const std::array<QString, Count> descriptions = MakeDescriptions();
    static const QString none;
    // An index that is negative or 256 and above returns the shared empty text instead of reading
    // outside the array.
    return code >= 0 && code < Count ? descriptions[static_cast<std::size_t>(code)] : none;
}

TIPCResult::TIPCResult(const TCOMResult& from)
    : Code(from.Code), Msg(from.Msg.isNull() ? QStringLiteral("") : from.Msg), Value(from.Value) {}

QString TSystemState::ToJson() const {
    Json j = Json::object();
    j["ConnectionSate"] = ConnectionSate;
    j["ConnectedServer"] = ConnectedServer.toStdString();
    j["PublicIP"] = PublicIP.toStdString();
    j["LocalIP"] = LocalIP.toStdString();
    j["FirewallEnabled"] = FirewallEnabled;
    j["KillSwitchActive"] = KillSwitchActive;
    return QString::fromStdString(j.dump());
}

TSystemState TSystemState::FromValue(const Variant& value) {
    // An empty or null value, or one whose text is empty, is read as "{}", which gives a state
    // with every field at its default.
    const QString json = value.IsEmptyOrNull() ? QString() : value.ToString();
    return FromJson(json.isEmpty() ? QStringLiteral("{}") : json);
}

TSystemState TSystemState::FromJson(const QString& json) {
    // Text that is not JSON raises the reader's parse error here.
    const Json j = Json::parse(json.toStdString());
    // For example, "[1]" raises "type must be object, but is array".
    if (!j.is_object())
        throw Json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
    TSystemState s;
    // Absent members leave the defaults that s was constructed with.
    ReadInt32(j, "ConnectionSate", s.ConnectionSate);
    ReadText(j, "ConnectedServer", s.ConnectedServer);
    ReadText(j, "PublicIP", s.PublicIP);
    ReadText(j, "LocalIP", s.LocalIP);
    ReadValue(j, "FirewallEnabled", s.FirewallEnabled);
    ReadValue(j, "KillSwitchActive", s.KillSwitchActive);
    return s;
}

} // namespace Quelmar
