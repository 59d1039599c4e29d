#include "QuelmarSvcLib_TLB.h"

#include <QDBusMetaType>
#include <QDBusVariant>

namespace Quelmar::QuelmarSvcLib {

void RegisterTypes() {
    qDBusRegisterMetaType<TCOMResult>();
    // Qt works a custom type's signature out on its first use; two threads doing so at once can free the text
    // the other is reading. Worked out here, before any call, it is only ever read afterwards.
    QDBusMetaType::typeToSignature(QMetaType::fromType<TCOMResult>());
}

} // namespace Quelmar::QuelmarSvcLib

namespace Quelmar {

QDBusArgument& operator<<(QDBusArgument& arg, const TCOMResult& result) {
    arg.beginStructure();
    arg << static_cast<std::int32_t>(result.Code) << (result.Msg.isNull() ? QStringLiteral("") : result.Msg)
        << QDBusVariant(result.Value.IsEmptyOrNull() ? QStringLiteral("") : result.Value.ToString());
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, TCOMResult& result) {
    std::int32_t code = 0;
    QString msg;
    QDBusVariant value;
    arg.beginStructure();
    arg >> code >> msg >> value;
    arg.endStructure();
    result.Code = static_cast<COMResultCode>(code);
    result.Msg = msg.isNull() ? QStringLiteral("") : msg;
    const QVariant v = value.variant();
    result.Value = Variant(v.canConvert<QString>() ? v.toString() : QStringLiteral(""));
    return arg;
}

} // namespace Quelmar
