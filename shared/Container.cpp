/*
 * Registers components, resolves them and disposes them. Build checks all pending models and then
 * files them into FNamed and FDefaults. Resolve goes through Find to a service reference. A
 * transient is then created under a per-thread cycle guard. A singleton goes through its model's
 * Empty, Creating and Stored states, guarded by the model's own mutex and condition variable.
 * Singletons whose creation completes are appended to FCreated, which the destructor disposes in
 * reverse. FRegistryLock guards the registry maps; FCreatedLock guards FCreated and FDisposing.
 */
#include "Container.h"

#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <set>

namespace Quelmar {

namespace {

QString TypeName(const std::type_info& type) {
    return DemangledTypeName(type);
}

// Transient components being created on this thread: meeting one again is a cycle, not a deeper level.
thread_local std::vector<const Detail::TComponentModel*> tCreating;

// Marks a transient model as being created on this thread for the guard's lifetime. Guards nest
// with the recursion of resolves, so they form a stack.
class TCreatingGuard {
public:
    explicit TCreatingGuard(const Detail::TComponentModel& model) : FModel(&model) {
        // The check comes before the push. A constructor that throws runs no destructor, so the
        // stack stays balanced.
        if (std::find(tCreating.begin(), tCreating.end(), FModel) != tCreating.end())
            throw ECircularDependencyException(
                QStringLiteral("Circular dependency: %1 is needed again while it is being created")
                    .arg(TypeName(*model.Info)));
        tCreating.push_back(FModel);
    }
    // Guards on one thread are destroyed in reverse order of construction, so the last entry is
    // always this guard's own.
    ~TCreatingGuard() { tCreating.pop_back(); }
    TCreatingGuard(const TCreatingGuard&) = delete;
    TCreatingGuard& operator=(const TCreatingGuard&) = delete;

private:
    const Detail::TComponentModel* FModel;
};

// Wakes the threads waiting in ObtainSingleton. A null instance resets the state to Empty, so a
// waiter, or the next resolve, claims the creation itself.
void SetSingleton(Detail::TComponentModel& model, const Detail::TErased& instance) {
    std::lock_guard lock(model.Lock);
    model.Instance = instance;
    model.State = instance ? Detail::TComponentModel::TState::Stored : Detail::TComponentModel::TState::Empty;
    model.Changed.notify_all();
}

} // namespace

namespace Detail {

// given is true when arguments came but do not fit the delegate, and false when the delegate needs
// arguments and none came.
void RaiseArgumentMismatch(const std::type_info& component, bool given) {
    throw EResolveException(
        given
            ? QStringLiteral("Resolving %1: the arguments do not match its delegate").arg(TypeName(component))
            : QStringLiteral("Resolving %1: its delegate needs arguments").arg(TypeName(component)));
}

} // namespace Detail

TContainer::TContainer() = default;

// FDisposing is set under FCreatedLock, so any singleton creation that starts later is refused.
// The list is swapped out so that disposing runs without the lock held.
TContainer::~TContainer() {
    std::vector<TModelPtr> created;
    {
        std::lock_guard lock(FCreatedLock);
        FDisposing = true;
        created.swap(FCreated);
    }
    // Reverse order of completed creation: a singleton created during another's construction
    // completes first, so it is disposed after the one that needed it.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        Detail::TComponentModel& model = **it;
        Detail::TErased instance;
        {
            std::lock_guard lock(model.Lock);
            instance.swap(model.Instance);
            model.State = Detail::TComponentModel::TState::Empty;
        }
        // A component without IDisposable is only released, when instance leaves scope at the end
        // of the iteration.
        if (!model.Dispose) continue;
        try {
            // A failing Dispose is reported on stderr and the loop goes on, so the remaining
            // singletons are still disposed.
            model.Dispose(instance);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Disposing %s failed: [%s] %s\n", qPrintable(TypeName(*model.Info)),
                         qPrintable(ExceptionClassName(e)), qPrintable(ExceptionMessage(e)));
        } catch (...) {
            std::fprintf(stderr, "Disposing %s failed\n", qPrintable(TypeName(*model.Info)));
        }
    }
}

// The type is listed in Registrations at once, before any Build makes it resolvable.
void TContainer::AddPending(TModelPtr model) {
    std::unique_lock lock(FRegistryLock);
    FRegistrations.push_back(model->Info);
    FPending.push_back(std::move(model));
}

std::vector<const std::type_info*> TContainer::Registrations() const {
    std::shared_lock lock(FRegistryLock);
    return FRegistrations;
}

// Checks every pending model first and throws before filing any. Pending was already swapped out,
// so after a throw those registrations are gone from FPending as well.
void TContainer::Build() {
    std::unique_lock lock(FRegistryLock);
    std::vector<TModelPtr> pending;
    pending.swap(FPending);

    QStringList problems;
    std::set<QString> names; // of this build
    // Seeded with explicit defaults of earlier builds. For example, if A (AsDefault for IX) was
    // built before, a new B AsDefault for IX is reported as "A and B are both the default for IX".
    std::map<std::type_index, const Detail::TComponentModel*> explicitDefaults;
    for (const auto& [type, def] : FDefaults)
        if (def.Explicit) explicitDefaults.emplace(type, def.Ref.Model.get());

    for (const TModelPtr& model : pending) {
        if (model->Services.empty()) model->Services.push_back(model->Self);
        if (!model->Factory)
            problems << QStringLiteral("%1 has no default constructor and no delegate")
                            .arg(TypeName(*model->Info));
        for (const Detail::TServiceEntry& entry : model->Services) {
            // FNamed catches names from earlier builds; names catches duplicates within this one.
            if (!entry.Name.isEmpty() && (FNamed.count(entry.Name) || !names.insert(entry.Name).second))
                problems << QStringLiteral("duplicate service name '%1'").arg(entry.Name);
            if (!model->Default) continue;
            const auto [it, added] = explicitDefaults.emplace(*entry.Info, model.get());
            if (!added && it->second != model.get())
                problems << QStringLiteral("%1 and %2 are both the default for %3")
                                .arg(TypeName(*it->second->Info), TypeName(*model->Info),
                                     TypeName(*entry.Info));
        }
    }
    if (!problems.isEmpty())
        throw ERegistrationException(QStringLiteral("Cannot build the container: ") +
                                     problems.join(QStringLiteral("; ")));

    // The first registrant of a service becomes its default. A later AsDefault replaces it only
    // while the current default is not explicit. For example, unnamed A for IX, then B AsDefault:
    // B replaces A.
    for (const TModelPtr& model : pending) {
        for (const Detail::TServiceEntry& entry : model->Services) {
            const TServiceRef ref{model, entry};
            if (!entry.Name.isEmpty()) FNamed.emplace(entry.Name, ref);
            const auto it = FDefaults.find(*entry.Info);
            if (it == FDefaults.end())
                FDefaults.emplace(*entry.Info, TDefaultRef{ref, model->Default});
            else if (model->Default && !it->second.Explicit)
                it->second = TDefaultRef{ref, true};
        }
    }
}

// An empty name looks up the default. A name may point at another service of the component, so the
// component's services are searched for the requested type.
std::optional<TContainer::TServiceRef> TContainer::Find(const std::type_info& type, const QString& name,
                                                        bool raise) const {
    std::shared_lock lock(FRegistryLock);
    if (name.isEmpty()) {
        const auto it = FDefaults.find(type);
        if (it != FDefaults.end()) return it->second.Ref;
        if (raise) throw EResolveException(QStringLiteral("No component provides %1").arg(TypeName(type)));
        return std::nullopt;
    }
    const auto it = FNamed.find(name);
    if (it == FNamed.end()) {
        if (raise)
            throw EResolveException(QStringLiteral("No service is registered under the name '%1'").arg(name));
        return std::nullopt;
    }
    if (*it->second.Entry.Info == type) return it->second;
    for (const Detail::TServiceEntry& entry : it->second.Model->Services)
        if (*entry.Info == type) return TServiceRef{it->second.Model, entry};
    if (raise)
        throw EResolveException(QStringLiteral("The service '%1' (%2) does not provide %3")
                                    .arg(name, TypeName(*it->second.Model->Info), TypeName(type)));
    return std::nullopt;
}

Detail::TErased TContainer::ResolveErased(const std::type_info& type, const QString& name,
                                          const TResolveArgs& args) {
    // Find raises rather than returning nothing, so the dereference never meets an empty optional.
    const TServiceRef ref = *Find(type, name, true);
    const Detail::TErased component =
        ref.Model->Singleton ? ObtainSingleton(ref.Model, args) : CreateTransient(*ref.Model, args);
    // A delegate's null result is passed on as null without a cast.
    return component ? ref.Entry.Cast(component) : nullptr;
}

Detail::TErased TContainer::CreateTransient(Detail::TComponentModel& model, const TResolveArgs& args) {
    // The guard spans the initialization too, so a cycle that goes through an initializer or
    // InjectField is caught.
    TCreatingGuard guard(model);
    Detail::TErased instance = model.Factory(*this, args);
    if (instance) Initialize(model, instance);
    return instance;
}

Detail::TErased TContainer::ObtainSingleton(const TModelPtr& modelPtr, const TResolveArgs& args) {
    using TState = Detail::TComponentModel::TState;
    Detail::TComponentModel& model = *modelPtr;
    {
        std::unique_lock lock(model.Lock);
        for (;;) {
            if (model.State == TState::Stored) return model.Instance;
            if (model.State == TState::Empty) break;
            // The transient guard does not see singletons, so the creating thread's id detects a
            // singleton needed again during its own creation.
            if (model.Creator == std::this_thread::get_id())
                throw ECircularDependencyException(
                    QStringLiteral("Circular dependency: %1 is needed again while it is being constructed")
                        .arg(TypeName(*model.Info)));
            // Woken by SetSingleton. The loop checks again because a failed creation leaves the
            // state Empty, and this thread then claims it.
            model.Changed.wait(lock);
        }
        model.State = TState::Creating;
        model.Creator = std::this_thread::get_id();
    }

    Detail::TErased instance;
    try {
        {
            std::lock_guard lock(FCreatedLock);
            if (FDisposing)
                throw EContainerException(QStringLiteral("Cannot create %1: the container is being destroyed")
                                              .arg(TypeName(*model.Info)));
        }
        instance = model.Factory(*this, args);
    } catch (...) {
        // Resets to Empty so waiting threads try the creation themselves, then passes the
        // exception on.
        SetSingleton(model, nullptr);
        throw;
    }
    // Stored before its initialization, so that whatever the initialization starts can resolve it.
    SetSingleton(model, instance);
    // A null instance was stored as Empty by SetSingleton: the next resolve calls the delegate
    // again, and nothing is recorded for disposal.
    if (!instance) return nullptr;
    try {
        Initialize(model, instance);
    } catch (...) {
        // Other threads may already hold the instance stored before initialization; only the
        // container's copy is cleared.
        SetSingleton(model, nullptr);
        throw;
    }
    std::lock_guard lock(FCreatedLock);
    // Appended only once initialization succeeded, which gives the order the destructor reverses.
    FCreated.push_back(modelPtr);
    return instance;
}

void TContainer::Initialize(Detail::TComponentModel& model, const Detail::TErased& instance) {
    // Callbacks and field injections run in registration order, and IInitializable::Initialize
    // runs after them.
    for (const auto& initializer : model.Initializers)
        initializer(instance, *this);
    if (model.Initialize) model.Initialize(instance);
}

} // namespace Quelmar
