#pragma once
// Where the fake desktop hosts take their orders and give their records: a name of their own on the
// session bus.

#include <QString>

namespace Quelmar::Testing::DesktopHostsNames {

inline const QString ControlName = QStringLiteral("com.tamsbury.Test.DesktopHosts");
inline const QString ControlPath = QStringLiteral("/DesktopHosts");
inline const QString ControlInterface = QStringLiteral("com.tamsbury.Test.DesktopHosts");

} // namespace Quelmar::Testing::DesktopHostsNames
