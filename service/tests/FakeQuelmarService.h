#pragma once
// The service module as the service's working objects see it (IQuelmarService), for their tests: records
// every call; what GetStunnelConfig and HttpGetText do is up to the test.

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "Quelmar.IPC.Core.h"

namespace Quelmar::Testing {

class TFakeQuelmarService : public IQuelmarService {
public:
    struct TNotification {
        std::int32_t Code;
        QString Msg;
    };

    // Run by GetStunnelConfig (for example to place the files), after the call is recorded.
    std::function<void(const QString& serverName)> OnGetStunnelConfig;
    // Answers HttpGetText; without it every request fails.
    std::function<bool(const QStringList& urls, QString& response)> OnHttpGetText;

    void NotifyClient(std::int32_t code, const QString& msg) override {
        std::lock_guard lock(FLock);
        FNotifications.push_back({code, msg});
    }
    bool HttpGetText(const QStringList& urls, QString& response) override {
        {
            std::lock_guard lock(FLock);
            FHttpRequests.push_back(urls);
        }
        return OnHttpGetText && OnHttpGetText(urls, response);
    }
    void GetStunnelConfig(const QString& serverName) override {
        {
            std::lock_guard lock(FLock);
            FStunnelConfigRequests << serverName;
        }
        if (OnGetStunnelConfig) OnGetStunnelConfig(serverName);
    }

    std::vector<TNotification> Notifications() const {
        std::lock_guard lock(FLock);
        return FNotifications;
    }
    std::vector<QStringList> HttpRequests() const {
        std::lock_guard lock(FLock);
        return FHttpRequests;
    }
    QStringList StunnelConfigRequests() const {
        std::lock_guard lock(FLock);
        return FStunnelConfigRequests;
    }

private:
    mutable std::mutex FLock;
    std::vector<TNotification> FNotifications;
    std::vector<QStringList> FHttpRequests;
    QStringList FStunnelConfigRequests;
};

} // namespace Quelmar::Testing
