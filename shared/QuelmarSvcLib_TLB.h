#pragma once
// The service's bus contract as both sides compile it: its names, and how TCOMResult travels as "(isv)".
// The interface itself is dbus/com.tamsbury.IQuelmarSvc.xml, from which the build generates the adaptor
// (QuelmarSvcAdaptor.h, TQuelmarSvcAdaptor) and the proxy (QuelmarSvcProxy.h, TQuelmarSvcProxy).

#include <QDBusArgument>
#include <QMetaType>
#include <QString>

#include "Quelmar.IPC.Core.h"

namespace Quelmar::QuelmarSvcLib {

inline const QString ServiceName = QStringLiteral("com.tamsbury.QuelmarSvc");
inline const QString ObjectPath = QStringLiteral("/com/tamsbury/QuelmarSvc");
inline const QString InterfaceName = QStringLiteral("com.tamsbury.IQuelmarSvc");
// An exception inside a method travels as this error, with the exception's message.
inline const QString ExceptionError = QStringLiteral("com.tamsbury.QuelmarSvc.Error.Exception");

// Makes TCOMResult known to the bus types; every program calls it before it serves or calls the interface
// (more calls do no harm).
void RegisterTypes();

} // namespace Quelmar::QuelmarSvcLib

namespace Quelmar {

// Code as int32; Msg as a string (null travels as ""); Value as a variant holding a string ("" for an empty
// or null value, any other value by its text form). Reading gives a string Value whatever the sender put in.
QDBusArgument& operator<<(QDBusArgument& arg, const TCOMResult& result);
const QDBusArgument& operator>>(const QDBusArgument& arg, TCOMResult& result);

} // namespace Quelmar

Q_DECLARE_METATYPE(Quelmar::TCOMResult)
