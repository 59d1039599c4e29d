/*
 * Tests TContainer, a dependency-injection container whose fluent builder (RegisterType,
 * Implements, AsSingleton, AsDefault, DelegateTo, InjectField, OnInitialize) only queues
 * registrations until Build commits them. After that, Resolve looks components up by type and
 * optional name. A shared helper registers a three-layer settings chain whose delegates resolve
 * each other by name when they are resolved. The tests then check lookup and defaults, singleton
 * identity, resolve arguments, initialization order, rollback of failed builds, cycle detection,
 * disposal order and thread safety. Outcome turns a thrown exception into its class name, so
 * expected errors compare as plain strings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "Container.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

// A small settings chain shaped like the programs' configuration layers.
class IChain {
public:
    virtual ~IChain() = default;
    virtual QString Describe() const = 0;
};
class IWritable {
public:
    virtual ~IWritable() = default;
    virtual QString Writer() const = 0;
};
class IUnused {
public:
    virtual ~IUnused() = default;
};

// Describe appends the rest of the chain after ">", so registry over defaults over empty reads
// "registry>defaults>empty".
class TLayer : public IChain {
public:
    TLayer(QString name, std::shared_ptr<IChain> next) : FName(std::move(name)), FNext(std::move(next)) {}
    QString Describe() const override { return FNext ? FName + ">" + FNext->Describe() : FName; }

private:
    QString FName;
    std::shared_ptr<IChain> FNext;
};
class TEmptyLayer : public TLayer {
public:
    TEmptyLayer() : TLayer("empty", nullptr) {}
};
class TDefaultsLayer : public TLayer {
public:
    using TLayer::TLayer;
};
// Implements both IChain and IWritable, so one singleton object answers both services; the
// singleton test checks this through dynamic_cast.
class TRegistryLayer : public TLayer, public IWritable {
public:
    using TLayer::TLayer;
    QString Writer() const override { return "registry"; }
};
class TUnused : public IUnused {};
class TMemoryWriter : public IWritable {
public:
    QString Writer() const override { return "memory"; }
};

// registryFirst moves the registry registration before or after the others, so the tests can show
// that lookups do not depend on registration order. The delegates resolve their next layer by name
// only when they run, so the registry may be registered before "configDefault" exists.
void RegisterChain(TContainer& c, bool registryFirst) {
    auto registry = [&c] {
        // AsDefault makes this component the unnamed answer for its services, ahead of the other
        // IChain layers and of TMemoryWriter for IWritable.
        c.RegisterType<TRegistryLayer>()
            .Implements<TRegistryLayer>("configRegistryObject")
            .Implements<IChain>("configRegistry")
            .Implements<IWritable>()
            .AsSingleton()
            .AsDefault()
            .DelegateTo([](TContainer& c) {
                return std::make_shared<TRegistryLayer>("registry", c.Resolve<IChain>("configDefault"));
            });
    };
    if (registryFirst) registry();
    // Not a default; when registryFirst is false it is registered before the registry, which is
    // the case "the default beats an earlier non-default".
    c.RegisterType<TMemoryWriter>().Implements<IWritable>();
    // No DelegateTo; TEmptyLayer has a default constructor, unlike TDefaultsLayer in the "no way
    // to construct" case further down.
    c.RegisterType<TEmptyLayer>().Implements<TEmptyLayer>("configEmpty").Implements<IChain>().AsSingleton();
    c.RegisterType<TDefaultsLayer>()
        .Implements<TDefaultsLayer>("configDefault")
        .Implements<IChain>()
        .AsSingleton()
        .DelegateTo([](TContainer& c) {
            return std::make_shared<TDefaultsLayer>("defaults", c.Resolve<IChain>("configEmpty"));
        });
    if (!registryFirst) registry();
    c.Build();
}

// Returns the resolved text, or the exception's class name, so a thrown EResolveException equals
// the string "EResolveException".
template <class F> QString Outcome(F resolve) {
    try {
        return resolve();
    } catch (const std::exception& e) {
        return ExceptionClassName(e);
    }
}

} // namespace

TEST(Container, ResolvesByTypeAndNameWhateverTheRegistrationOrder) {
    struct Case {
        const char* what;
        std::function<QString(TContainer&)> resolve;
        QString expected;
    };
    // The cases show three rules. A component registered only under a name still answers an
    // unnamed request for that type. A name resolves any service its component implements. An
    // unknown name or missing service throws.
    const std::vector<Case> cases = {
        {"the default component of a service", [](TContainer& c) { return c.Resolve<IChain>()->Describe(); },
         "registry>defaults>empty"},
        {"the default beats an earlier non-default",
         [](TContainer& c) { return c.Resolve<IWritable>()->Writer(); }, "registry"},
        {"a component by its name",
         [](TContainer& c) { return c.Resolve<TDefaultsLayer>("configDefault")->Describe(); },
         "defaults>empty"},
        {"a name read as another service of its component",
         [](TContainer& c) { return c.Resolve<IChain>("configDefault")->Describe(); }, "defaults>empty"},
        {"a named interface", [](TContainer& c) { return c.Resolve<IChain>("configRegistry")->Describe(); },
         "registry>defaults>empty"},
        {"a service registered only under a name, unnamed",
         [](TContainer& c) { return c.Resolve<TEmptyLayer>()->Describe(); }, "empty"},
        {"a service nobody provides",
         [](TContainer& c) { return Outcome([&] { return c.Resolve<IUnused>() ? "x" : ""; }); },
         "EResolveException"},
        {"an unknown name",
         [](TContainer& c) { return Outcome([&] { return c.Resolve<IChain>("configNone")->Describe(); }); },
         "EResolveException"},
        {"a name whose component lacks the service",
         [](TContainer& c) {
             // "configDefault" exists but names the defaults layer, which is not IWritable, so the
             // request fails despite the known name.
             return Outcome([&] { return c.Resolve<IWritable>("configDefault")->Writer(); });
         },
         "EResolveException"},
    };
    for (bool registryFirst : {true, false}) {
        TContainer c;
        RegisterChain(c, registryFirst);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) +
                         (registryFirst ? " (default registered first)" : " (default last)"));
            // Outcome wraps every case, so an unexpected exception shows up as a mismatch instead
            // of ending the loop.
            EXPECT_EQ(Outcome([&] { return k.resolve(c); }), k.expected);
        }
    }
}

TEST(Container, SingletonIsOneObjectForAllItsServicesTransientIsNewEachTime) {
    TContainer c;
    RegisterChain(c, false);
    const auto chain = c.Resolve<IChain>();
    EXPECT_EQ(chain, c.Resolve<IChain>());
    // Compared through dynamic_cast because the IChain and IWritable subobjects of one
    // TRegistryLayer have different addresses, so the raw interface pointers cannot be compared
    // directly.
    EXPECT_EQ(dynamic_cast<TRegistryLayer*>(chain.get()),
              c.Resolve<TRegistryLayer>("configRegistryObject").get());
    EXPECT_EQ(dynamic_cast<TRegistryLayer*>(chain.get()),
              dynamic_cast<TRegistryLayer*>(c.Resolve<IWritable>().get()));
    // TMemoryWriter is registered only as IWritable, so its concrete type is not a service.
    EXPECT_THROW(c.Resolve<TMemoryWriter>(), EResolveException)
        << "a component provides only the services it names";

    // Registered after the first Build, so it is invisible until the next Build; without
    // AsSingleton it is transient, and two resolves give two objects.
    c.RegisterType<TUnused>().Implements<IUnused>();
    EXPECT_FALSE(c.HasService<IUnused>()) << "not before the build";
    c.Build();
    EXPECT_NE(c.Resolve<IUnused>(), c.Resolve<IUnused>());
}

namespace {

struct TOwner {};
class TServer {
public:
    TServer(std::shared_ptr<TOwner> owner, QString path, bool temp)
        : Owner(std::move(owner)), Path(std::move(path)), Temp(temp) {}
    std::shared_ptr<TOwner> Owner;
    QString Path;
    bool Temp;
};

} // namespace

// TServer has no default constructor. The delegate's parameters after TContainer& are filled from
// the TResolveArgs given to Resolve, and {} asks for the unnamed registration.
TEST(Container, PassesResolveArgumentsToTheDelegate) {
    TContainer c;
    c.RegisterType<TServer>().DelegateTo(
        [](TContainer&, std::shared_ptr<TOwner> owner, QString path, bool temp) {
            return std::make_shared<TServer>(owner, path, temp);
        });
    c.RegisterType<TEmptyLayer>();
    c.Build();

    const auto owner = std::make_shared<TOwner>();
    const auto server = c.Resolve<TServer>({}, TResolveArgs(owner, QString("Germany.ovpn"), true));
    EXPECT_EQ(server->Owner, owner);
    EXPECT_EQ(server->Path, "Germany.ovpn");
    EXPECT_TRUE(server->Temp);
    // Transient, so the delegate runs again for each resolve.
    EXPECT_NE(server, c.Resolve<TServer>({}, TResolveArgs(owner, QString("Germany.ovpn"), true)));

    EXPECT_THROW(c.Resolve<TServer>(), EResolveException) << "arguments missing";
    // Argument types must match exactly: the literal is a const char array, not a QString, so the
    // delegate's signature is not met.
    EXPECT_THROW(c.Resolve<TServer>({}, TResolveArgs(owner, "Germany.ovpn", true)), EResolveException)
        << "a string literal is not a QString";
    // A component built without a delegate takes no arguments, and extra arguments are refused
    // rather than ignored.
    EXPECT_THROW(c.Resolve<TEmptyLayer>({}, TResolveArgs(1)), EResolveException) << "arguments nobody takes";
}

namespace {

class TClient : public IInitializable {
public:
    std::shared_ptr<IChain> FCfg;
    std::shared_ptr<IChain> FDefaults;
    QStringList Steps;
    void Initialize() override {
        Steps << QString("Initialize with %1 and %2").arg(FCfg->Describe(), FDefaults->Describe());
    }
};

} // namespace

TEST(Container, InjectsThenInitializesAfterConstruction) {
    TContainer c;
    RegisterChain(c, true);
    // Expected order: fields are injected first (Initialize reads them), then the OnInitialize
    // callback runs, then IInitializable::Initialize. FCfg gets the default chain; FDefaults is
    // resolved by name.
    c.RegisterType<TClient>()
        .OnInitialize([](TClient& client, TContainer&) { client.Steps << "callback"; })
        .InjectField(&TClient::FCfg)
        .InjectField(&TClient::FDefaults, "configDefault");
    c.Build();
    const auto client = c.Resolve<TClient>();
    EXPECT_EQ(client->Steps,
              QStringList({"callback", "Initialize with registry>defaults>empty and defaults>empty"}));
}

namespace {

// Static state survives across resolves; Fail starts true, so the first Initialize throws.
class TFlaky : public IInitializable {
public:
    static inline int Created = 0;
    static inline bool Fail = true;
    void Initialize() override {
        if (Fail) throw EAbort("not yet");
    }
};

} // namespace

// The first resolve creates the object and then fails in Initialize. The singleton is not kept, so
// the second resolve calls the delegate again (Created becomes 2), and the third resolve returns
// that cached object without creating another.
TEST(Container, FailedInitializationDropsTheSingletonAndTheNextResolveTriesAgain) {
    TContainer c;
    c.RegisterType<TFlaky>().AsSingleton().DelegateTo([](TContainer&) {
        ++TFlaky::Created;
        return std::make_shared<TFlaky>();
    });
    c.Build();
    EXPECT_THROW(c.Resolve<TFlaky>(), EAbort);
    TFlaky::Fail = false;
    const auto flaky = c.Resolve<TFlaky>();
    EXPECT_EQ(flaky, c.Resolve<TFlaky>());
    EXPECT_EQ(TFlaky::Created, 2);
}

// A delegate may return null, and the container hands that null back. Being transient, the
// delegate runs again and sees the later value of shared.
TEST(Container, DelegateMayHaveNoInstanceYet) {
    std::shared_ptr<TEmptyLayer> shared;
    TContainer c;
    c.RegisterType<TEmptyLayer>().Implements<IChain>().DelegateTo([&shared](TContainer&) { return shared; });
    c.Build();
    EXPECT_EQ(c.Resolve<IChain>(), nullptr);
    shared = std::make_shared<TEmptyLayer>();
    EXPECT_EQ(c.Resolve<IChain>(), shared);
}

// Each case queues a faulty registration next to a valid "fine" one. Build throws
// ERegistrationException, drops both, and keeps the earlier build. Re-registering "fine" then
// builds and keeps the singletons already created. The faults are reusing "configEmpty", a second
// default for IWritable beside the registry, and TDefaultsLayer, which has no default constructor
// and no delegate.
TEST(Container, FaultyRegistrationsAreRefusedWhole) {
    struct Case {
        const char* what;
        std::function<void(TContainer&)> add;
    };
    const std::vector<Case> cases = {
        {"a duplicate name",
         [](TContainer& c) { c.RegisterType<TMemoryWriter>().Implements<IWritable>("configEmpty"); }},
        {"two defaults for one service",
         [](TContainer& c) { c.RegisterType<TMemoryWriter>().Implements<IWritable>().AsDefault(); }},
        {"no way to construct",
         [](TContainer& c) { c.RegisterType<TDefaultsLayer>().Implements<IChain>("x"); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TContainer c;
        RegisterChain(c, true);
        // Resolved before the failing build, so that the last check can show the same singleton
        // survives.
        const auto chain = c.Resolve<IChain>();
        c.RegisterType<TUnused>().Implements<IUnused>("fine");
        k.add(c);
        EXPECT_THROW(c.Build(), ERegistrationException);
        EXPECT_FALSE(c.HasService<IUnused>("fine")) << "nothing of that build is added";
        EXPECT_EQ(c.Resolve<IWritable>()->Writer(), "registry");

        // A later build adds only its own registrations; the singletons stay.
        c.RegisterType<TUnused>().Implements<IUnused>("fine");
        c.Build();
        EXPECT_TRUE(c.HasService<IUnused>("fine"));
        EXPECT_EQ(c.Resolve<IChain>(), chain);
    }
}

namespace {

struct TCycleA {};
struct TCycleB {};

} // namespace

// Each delegate resolves the other, so the container must detect the cycle and throw
// ECircularDependencyException, for transients and singletons alike, instead of recursing until
// the stack overflows.
TEST(Container, CircularDependencyIsAnErrorNotARecursion) {
    for (bool singleton : {false, true}) {
        SCOPED_TRACE(singleton ? "singletons" : "transients");
        TContainer c;
        auto a = c.RegisterType<TCycleA>().DelegateTo([](TContainer& c) {
            c.Resolve<TCycleB>();
            return std::make_shared<TCycleA>();
        });
        auto b = c.RegisterType<TCycleB>().DelegateTo([](TContainer& c) {
            c.Resolve<TCycleA>();
            return std::make_shared<TCycleB>();
        });
        if (singleton) {
            a.AsSingleton();
            b.AsSingleton();
        }
        c.Build();
        EXPECT_THROW(c.Resolve<TCycleA>(), ECircularDependencyException);
    }
}

namespace {

// The log is held by reference, so it must outlive the container, which disposes on destruction.
// "second" throws so the test can show that disposal continues past a failure.
class TDisposable : public IDisposable {
public:
    TDisposable(QString name, QStringList& log) : FName(std::move(name)), FLog(log) {}
    void Dispose() override {
        FLog << FName;
        if (FName == "second") throw EAbort("refused");
    }

private:
    QString FName;
    QStringList& FLog;
};
// Each N is a distinct type, so each one can be registered separately.
template <int N> class TDisposableN : public TDisposable {
public:
    using TDisposable::TDisposable;
};

} // namespace

// Creation order is second (resolved first), then first (completed inside third's delegate), then
// third. Disposal at the end of the block reverses this to third, first, second. The transient is
// never disposed by the container.
TEST(Container, DisposesSingletonsInReverseOrderOfCreation) {
    QStringList log;
    {
        TContainer c;
        c.RegisterType<TDisposableN<1>>().AsSingleton().DelegateTo(
            [&log](TContainer&) { return std::make_shared<TDisposableN<1>>("first", log); });
        c.RegisterType<TDisposableN<2>>().AsSingleton().DelegateTo(
            [&log](TContainer&) { return std::make_shared<TDisposableN<2>>("second", log); });
        // Needs the first one, so the first one is complete before it.
        c.RegisterType<TDisposableN<3>>().AsSingleton().DelegateTo([&log](TContainer& c) {
            c.Resolve<TDisposableN<1>>();
            return std::make_shared<TDisposableN<3>>("third", log);
        });
        c.RegisterType<TDisposableN<4>>().DelegateTo(
            [&log](TContainer&) { return std::make_shared<TDisposableN<4>>("transient", log); });
        c.Build();
        c.Resolve<TDisposableN<2>>();
        c.Resolve<TDisposableN<3>>();
        c.Resolve<TDisposableN<4>>();
        EXPECT_TRUE(log.isEmpty());
    }
    EXPECT_EQ(log, QStringList({"third", "first", "second"})) << "a failing Dispose does not stop the others";
}

// The latch releases all threads together, and the 50 ms sleep keeps them arriving while the first
// creation is still running. Exactly one creation and one shared pointer are expected.
TEST(Container, ConcurrentFirstResolutionCreatesTheSingletonOnce) {
    std::atomic<int> created{0};
    TContainer c;
    c.RegisterType<TEmptyLayer>().Implements<IChain>().AsSingleton().DelegateTo([&created](TContainer&) {
        ++created;
        // Long enough for every thread to arrive while it is being made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::make_shared<TEmptyLayer>();
    });
    c.Build();

    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::shared_ptr<IChain>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = c.Resolve<IChain>();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(created, 1);
    for (const auto& p : got)
        EXPECT_EQ(p, got.front());
}

namespace {

// The main window resolves frames while it initializes; each frame's owner is the window, resolved by name.
class TWindow : public IInitializable {
public:
    // Filled in by the container's OnInitialize callback, which runs before Initialize invokes it.
    std::function<void(TWindow&)> OnInitialize;
    std::shared_ptr<TWindow> FromSameThread;
    std::shared_ptr<TWindow> FromOtherThread;
    void Initialize() override { OnInitialize(*this); }
};
class TFrame {
public:
    explicit TFrame(std::shared_ptr<TWindow> owner) : Owner(std::move(owner)) {}
    std::shared_ptr<TWindow> Owner;
};

} // namespace

// Inside Initialize, the same thread resolves the window by name and gets the object still being
// initialized. A second thread resolves TFrame, whose delegate also resolves the window. If that
// thread waited for the initialization to finish, join would never return.
TEST(Container, SingletonIsResolvableWhileItInitializesFromAnyThread) {
    TContainer c;
    c.RegisterType<TWindow>().Implements<TWindow>("TfmMain").AsSingleton().OnInitialize(
        [](TWindow& w, TContainer& c) {
            w.OnInitialize = [&c](TWindow& self) {
                self.FromSameThread = c.Resolve<TWindow>("TfmMain");
                // Another thread must get the window at once, not wait for this initialization to end.
                std::thread pool([&c, &self] { self.FromOtherThread = c.Resolve<TFrame>()->Owner; });
                pool.join();
            };
        });
    c.RegisterType<TFrame>().AsSingleton().DelegateTo(
        [](TContainer& c) { return std::make_shared<TFrame>(c.Resolve<TWindow>("TfmMain")); });
    c.Build();

    const auto window = c.Resolve<TWindow>();
    EXPECT_EQ(window->FromSameThread, window);
    EXPECT_EQ(window->FromOtherThread, window);
    // The window holds shared pointers to itself, so clearing them breaks the cycle and lets it be
    // freed.
    window->FromSameThread.reset(); // the window held itself
    window->FromOtherThread.reset();
}
