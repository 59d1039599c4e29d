/*
 * Gives any std::exception a name and a message for log lines: the system's own Exception classes
 * supply both, while others fall back to their demangled type name and to what() read as UTF-8.
 */
#include "Exceptions.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace Quelmar {

QString DemangledTypeName(const std::type_info& type) {
    const char* mangled = type.name();
    int status = 0;
    // The demangler returns a malloc'd buffer, so std::free releases it when the function returns.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    // When demangling fails (a nonzero status or no buffer), the raw mangled name is shown
    // instead.
    return QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
}

QString ExceptionClassName(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e)) return QString::fromLatin1(own->ClassName());
    return DemangledTypeName(typeid(e));
}

QString ExceptionMessage(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
    return QString::fromUtf8(e.what());
}

} // namespace Quelmar
