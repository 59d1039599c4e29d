#pragma once
// Multicast event: handlers are called over a snapshot of the list, so a handler may unsubscribe itself
// (or another handler, which is then skipped) or raise the event again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Quelmar {

template <class... Args> class TEvent {
public:
    using Handler = std::function<void(Args...)>;
    using Token = std::uint64_t;

    Token Add(Handler handler) {
        std::lock_guard lock(FLock);
        auto entry = std::make_shared<Entry>();
        entry->Id = ++FLastToken;
        entry->Fn = std::move(handler);
        FEntries.push_back(entry);
        return entry->Id;
    }

    void Remove(Token token) {
        std::lock_guard lock(FLock);
        for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
            if ((*it)->Id == token) {
                (*it)->Active = false;
                FEntries.erase(it);
                return;
            }
        }
    }

    void Clear() {
        std::lock_guard lock(FLock);
        for (auto& e : FEntries)
            e->Active = false;
        FEntries.clear();
    }

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    bool IsEmpty() const {
        std::lock_guard lock(FLock);
        return FEntries.empty();
    }
    // Enabled and with at least one handler.
    bool CanInvoke() const { return FEnabled && !IsEmpty(); }

    void Invoke(Args... args) const {
        if (!FEnabled) return;
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(FLock);
            snapshot = FEntries;
        }
        for (const auto& e : snapshot)
            if (e->Active) e->Fn(args...);
    }
    void operator()(Args... args) const { Invoke(args...); }

private:
    struct Entry {
        Token Id = 0;
        Handler Fn;
        std::atomic<bool> Active{true};
    };
    mutable std::mutex FLock;
    std::vector<std::shared_ptr<Entry>> FEntries;
    Token FLastToken = 0;
    std::atomic<bool> FEnabled{true};
};

} // namespace Quelmar
