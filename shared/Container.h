#pragma once
// The dependency-injection container that each program creates in its entry routine.
//
// Registering: a component (a class) is registered with the services it provides, each an interface or
// class type it derives from, optionally under a name. Names are unique in the whole container.
//
//     container.RegisterType<TRegistryStoredConfig>()
//         .Implements<TRegistryStoredConfig>("configRegistryObject")
//         .Implements<IConfiguration>("configRegistry")
//         .Implements<IWritableConfiguration>()
//         .AsSingleton()
//         .AsDefault()
//         .DelegateTo([](TContainer& c) {
//             return std::make_shared<TRegistryStoredConfig>(c.Resolve<IConfiguration>("configDefault"));
//         })
//         .InjectField(&TRegistryStoredConfig::FLog);
//     container.Build();
//
// - Without `Implements` a component provides itself, unnamed.
// - Lifetime: a new object per resolve (the default, `AsTransient`) or one per container (`AsSingleton`).
// - Creation: the default constructor, or the delegate given to `DelegateTo`, which gets the container (so it
//   may resolve other services, by name where a constructor argument needs a particular one) and, when it
//   declares more parameters, the arguments passed to `Resolve` (see TResolveArgs). A delegate may return
//   null: Resolve then returns null and a singleton stays uncreated.
// - After creation, in this order: the `OnInitialize` callbacks and `InjectField`s in registration order
//   (field injection is this explicit code), then `Initialize` when the component derives from
//   IInitializable. An exception there is passed to the caller and the object is dropped.
// - The default component of a service, which an unnamed Resolve gets: the one registered `AsDefault`, else
//   the first registered that provides it (named or not).
// - Build adds the registrations made since the last Build; until then they cannot be resolved. A faulty
//   registration (a duplicate name, two defaults for one service, no way to construct) raises
//   ERegistrationException and none of the new registrations is added.
//
// Singletons: created once even when first resolved by several threads at once (the others wait for the
// creation). The object is stored as soon as it is constructed, before its initialization runs; resolving
// it meanwhile, from the initializing thread or any other, returns it at once. When the container is
// destroyed, singletons are disposed (IDisposable) and released in the reverse order in which their
// creation completed.

#include <QString>
#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "Exceptions.h"

namespace Quelmar {

QUELMAR_DECLARE_EXCEPTION(EContainerException, Exception)
QUELMAR_DECLARE_EXCEPTION(ERegistrationException, EContainerException)
QUELMAR_DECLARE_EXCEPTION(EResolveException, EContainerException)
QUELMAR_DECLARE_EXCEPTION(ECircularDependencyException, EResolveException)

// Called by the container once after construction and injection.
class IInitializable {
public:
    virtual ~IInitializable() = default;
    virtual void Initialize() = 0;
};

// Called by the container for its singletons when it is destroyed.
class IDisposable {
public:
    virtual ~IDisposable() = default;
    virtual void Dispose() = 0;
};

// Arguments passed at resolve time to a delegate that declares them: TResolveArgs(owner, path, true) reaches
// a delegate (TContainer&, std::shared_ptr<TOwner>, QString, bool). The decayed types must match the
// delegate's parameters exactly (pass QString, not a string literal); a mismatch raises EResolveException.
class TResolveArgs;
template <class... A>
concept ResolveArgumentList = sizeof...(A) > 0 && !(std::is_same_v<std::decay_t<A>, TResolveArgs> || ...);

class TResolveArgs {
public:
    TResolveArgs() = default;
    template <class... A>
    requires ResolveArgumentList<A...>
    explicit TResolveArgs(A&&... args) : FValue(std::tuple<std::decay_t<A>...>(std::forward<A>(args)...)) {}

    bool IsEmpty() const { return !FValue.has_value(); }
    template <class Tuple> const Tuple* Get() const { return std::any_cast<Tuple>(&FValue); }

private:
    std::any FValue;
};

class TContainer;

namespace Detail {

using TErased = std::shared_ptr<void>;

struct TServiceEntry {
    const std::type_info* Info;
    QString Name;
    // The component (erased from its own type) as this service (erased from the service type).
    TErased (*Cast)(const TErased& component);
};

struct TComponentModel {
    const std::type_info* Info = nullptr;
    std::vector<TServiceEntry> Services;
    TServiceEntry Self{nullptr, {}, nullptr};
    bool Singleton = false;
    bool Default = false;
    std::function<TErased(TContainer&, const TResolveArgs&)> Factory;
    std::vector<std::function<void(const TErased&, TContainer&)>> Initializers;
    void (*Initialize)(const TErased&) = nullptr; // IInitializable, after the initializers
    void (*Dispose)(const TErased&) = nullptr;    // IDisposable

    // Singleton state.
    enum class TState { Empty, Creating, Stored };
    std::mutex Lock;
    std::condition_variable Changed;
    TState State = TState::Empty;
    std::thread::id Creator;
    TErased Instance;
};

template <class T, class S> TErased CastTo(const TErased& component) {
    std::shared_ptr<S> service = std::static_pointer_cast<T>(component);
    return service;
}

template <class T> struct TDelegateTraits;
template <class R, class... A> struct TDelegateTraits<std::function<R(TContainer&, A...)>> {
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t Count = sizeof...(A);
};

[[noreturn]] void RaiseArgumentMismatch(const std::type_info& component, bool given);

} // namespace Detail

template <class T> class TRegistration {
public:
    TRegistration(std::shared_ptr<Detail::TComponentModel> model) : FModel(std::move(model)) {}

    // Adds a service that this component provides, optionally under a container-wide unique name.
    template <class S> TRegistration& Implements(const QString& name = {}) {
        static_assert(std::is_base_of_v<S, T> || std::is_same_v<S, T>,
                      "the component must derive from the service");
        FModel->Services.push_back({&typeid(S), name, &Detail::CastTo<T, S>});
        return *this;
    }
    TRegistration& AsSingleton() {
        FModel->Singleton = true;
        return *this;
    }
    TRegistration& AsTransient() {
        FModel->Singleton = false;
        return *this;
    }
    // Makes this component the default of each of its services, whatever the order of registration.
    TRegistration& AsDefault() {
        FModel->Default = true;
        return *this;
    }
    // Creation by a delegate (TContainer&, A...) -> pointer convertible to std::shared_ptr<T>; its extra
    // parameters receive the arguments passed to Resolve. Generic lambdas (auto parameters) cannot be used.
    template <class F> TRegistration& DelegateTo(F delegate) {
        using Fn = decltype(std::function(delegate));
        using Traits = Detail::TDelegateTraits<Fn>;
        Fn fn(std::move(delegate));
        FModel->Factory = [fn](TContainer& c, const TResolveArgs& args) -> Detail::TErased {
            if constexpr (Traits::Count == 0) {
                if (!args.IsEmpty()) Detail::RaiseArgumentMismatch(typeid(T), true);
                std::shared_ptr<T> instance = fn(c);
                return instance;
            } else {
                const auto* values = args.template Get<typename Traits::Args>();
                if (!values) Detail::RaiseArgumentMismatch(typeid(T), !args.IsEmpty());
                std::shared_ptr<T> instance =
                    std::apply([&](const auto&... a) { return fn(c, a...); }, *values);
                return instance;
            }
        };
        return *this;
    }
    // Runs after creation, in registration order with the other callbacks; this is where fields are set.
    TRegistration& OnInitialize(std::function<void(T&, TContainer&)> callback) {
        FModel->Initializers.push_back(
            [callback](const Detail::TErased& p, TContainer& c) { callback(*static_cast<T*>(p.get()), c); });
        return *this;
    }
    // Field injection: sets the field to the service resolved by its type (and name, when given).
    template <class S, class C>
    TRegistration& InjectField(std::shared_ptr<S> C::*field, const QString& name = {});

private:
    std::shared_ptr<Detail::TComponentModel> FModel;
};

class TContainer {
public:
    TContainer();
    // Disposes and releases the singletons, last created first.
    ~TContainer();
    TContainer(const TContainer&) = delete;
    TContainer& operator=(const TContainer&) = delete;

    template <class T> TRegistration<T> RegisterType() {
        auto model = std::make_shared<Detail::TComponentModel>();
        model->Info = &typeid(T);
        model->Self = {&typeid(T), {}, &Detail::CastTo<T, T>};
        if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
            model->Factory = [](TContainer&, const TResolveArgs& args) -> Detail::TErased {
                if (!args.IsEmpty()) Detail::RaiseArgumentMismatch(typeid(T), true);
                return std::make_shared<T>();
            };
        if constexpr (std::is_base_of_v<IInitializable, T>)
            model->Initialize = [](const Detail::TErased& p) { static_cast<T*>(p.get())->Initialize(); };
        if constexpr (std::is_base_of_v<IDisposable, T>)
            model->Dispose = [](const Detail::TErased& p) { static_cast<T*>(p.get())->Dispose(); };
        AddPending(model);
        return TRegistration<T>(model);
    }

    // Adds the registrations made since the last Build.
    void Build();

    // The service S of the default component (no name) or of the component registered under the name. The
    // name may belong to another service of the same component, as long as that component also provides S.
    // Raises EResolveException when nothing provides it.
    template <class S> std::shared_ptr<S> Resolve(const QString& name = {}, const TResolveArgs& args = {}) {
        return std::static_pointer_cast<S>(ResolveErased(typeid(S), name, args));
    }

    // Whether a built registration provides S (under the name, when given).
    template <class S> bool HasService(const QString& name = {}) const;

    // The component types registered so far, in the order of their registration.
    std::vector<const std::type_info*> Registrations() const;

private:
    using TModelPtr = std::shared_ptr<Detail::TComponentModel>;
    struct TServiceRef {
        TModelPtr Model;
        Detail::TServiceEntry Entry;
    };
    struct TDefaultRef {
        TServiceRef Ref;
        bool Explicit = false;
    };

    void AddPending(TModelPtr model);
    // The service of that type (and name); with raise false, nothing when it is not registered.
    std::optional<TServiceRef> Find(const std::type_info& type, const QString& name, bool raise) const;
    Detail::TErased ResolveErased(const std::type_info& type, const QString& name, const TResolveArgs& args);
    Detail::TErased CreateTransient(Detail::TComponentModel& model, const TResolveArgs& args);
    Detail::TErased ObtainSingleton(const TModelPtr& model, const TResolveArgs& args);
    void Initialize(Detail::TComponentModel& model, const Detail::TErased& instance);

    mutable std::shared_mutex FRegistryLock;
    std::vector<TModelPtr> FPending;
    std::vector<const std::type_info*> FRegistrations;
    std::map<QString, TServiceRef> FNamed;
    std::map<std::type_index, TDefaultRef> FDefaults;

    std::mutex FCreatedLock;
    std::vector<TModelPtr> FCreated; // singletons in the order their creation completed
    bool FDisposing = false;
};

template <class S> bool TContainer::HasService(const QString& name) const {
    return Find(typeid(S), name, false).has_value();
}

template <class T>
template <class S, class C>
TRegistration<T>& TRegistration<T>::InjectField(std::shared_ptr<S> C::*field, const QString& name) {
    static_assert(std::is_base_of_v<C, T>, "the field must belong to the component");
    return OnInitialize([field, name](T& object, TContainer& c) { object.*field = c.Resolve<S>(name); });
}

} // namespace Quelmar
