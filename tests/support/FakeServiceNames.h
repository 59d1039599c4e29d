#pragma once
// Where the fake service takes its orders: a name, object and interface of its own on the same bus.

#include <QString>

namespace Quelmar::Testing::FakeServiceNames {

inline const QString ControlName = QStringLiteral("com.tamsbury.QuelmarSvcFake");
inline const QString ControlPath = QStringLiteral("/Control");
inline const QString ControlInterface = QStringLiteral("com.tamsbury.QuelmarSvcFake.Control");
// The program's file name in the test folder.
inline const QString Program = QStringLiteral("fake_quelmar_service");

} // namespace Quelmar::Testing::FakeServiceNames
