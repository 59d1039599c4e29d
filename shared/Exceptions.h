#pragma once
// The exception tree of the system. Every class carries its own name, which log lines show.

#include <QByteArray>
#include <QString>
#include <exception>
#include <typeinfo>

namespace Quelmar {

class Exception : public std::exception {
public:
    explicit Exception(const QString& message) : FMessage(message), FWhat(message.toUtf8()) {}
    const QString& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FWhat.constData(); }
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    QString FMessage;
    QByteArray FWhat;
};

#define QUELMAR_DECLARE_EXCEPTION(Name, Base)                                                                \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        const char* ClassName() const noexcept override { return #Name; }                                    \
    };

// The silent cancellation: error handlers of the programs do not report it.
QUELMAR_DECLARE_EXCEPTION(EAbort, Exception)
QUELMAR_DECLARE_EXCEPTION(EConvertError, Exception)
QUELMAR_DECLARE_EXCEPTION(EArgumentException, Exception)
QUELMAR_DECLARE_EXCEPTION(EInvalidCast, Exception)
QUELMAR_DECLARE_EXCEPTION(EVariantError, Exception)
QUELMAR_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
QUELMAR_DECLARE_EXCEPTION(ERegistryException, Exception)
// File errors, raised with the file system's reason.
QUELMAR_DECLARE_EXCEPTION(EStreamError, Exception)
QUELMAR_DECLARE_EXCEPTION(EFOpenError, EStreamError)
// A file refused because it has a second name: in a folder that other users write, that may be a hard link
// one of them made to a file of root's.
QUELMAR_DECLARE_EXCEPTION(EFHardLinkError, EFOpenError)
QUELMAR_DECLARE_EXCEPTION(EFCreateError, EStreamError)
QUELMAR_DECLARE_EXCEPTION(EReadError, EStreamError)
QUELMAR_DECLARE_EXCEPTION(EWriteError, EStreamError)
QUELMAR_DECLARE_EXCEPTION(EOutOfMemory, Exception)
QUELMAR_DECLARE_EXCEPTION(EInvalidOperation, Exception)
QUELMAR_DECLARE_EXCEPTION(EOperationCancelled, Exception)
// A call made on a thread it may not run on.
QUELMAR_DECLARE_EXCEPTION(EThread, Exception)

// The readable name of a C++ type.
QString DemangledTypeName(const std::type_info& type);
// Name of an exception for log lines: ours carry it, others show their demangled type.
QString ExceptionClassName(const std::exception& e);
// Message of an exception for log lines.
QString ExceptionMessage(const std::exception& e);

} // namespace Quelmar
