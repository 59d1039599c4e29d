#pragma once
// The test's side of the probe: one connection to a program's probe, requests as JSON objects, and waits
// for states. While a client lives, a failing test stores from its program PNGs of the screen and of each
// window and the widget tree under the build's test-artifacts/<suite>.<test>/.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "TestSupport.h"

namespace Quelmar::Testing {

class TSessionProcess;
class TDesktopSession;

class TProbeClient {
public:
    using json = nlohmann::ordered_json;

    // Connects to a probe socket, directly, or through a relay started by relayPrefix (setpriv and its
    // arguments) when the client must be another user. Keeps trying while the program starts.
    TProbeClient(const QString& socket, const QStringList& relayPrefix, const QString& label);
    // The probe of a program started in the session, as the session's user.
    TProbeClient(TDesktopSession& session, const TSessionProcess& program, const QString& label);
    ~TProbeClient();
    TProbeClient(const TProbeClient&) = delete;
    TProbeClient& operator=(const TProbeClient&) = delete;

    bool IsConnected() const { return FFd >= 0 || FRelay != nullptr; }
    const QString& Label() const { return FLabel; }

    // Sends one line as it stands and returns the reply; {"ok": false, "error": "no reply"} when none comes.
    json RawRequest(const QByteArray& line);
    json Request(const json& request) { return RawRequest(QByteArray::fromStdString(request.dump())); }
    json Act(const char* action, const QString& name, json extra = json::object());
    json Find(const QString& name) { return Act("find", name); }
    // The widget's shown text, and its style name; empty when it has none.
    QString Text(const QString& name) { return QString::fromStdString(Find(name).value("text", "")); }
    QString Style(const QString& name) {
        const json found = Find(name);
        return found["StyleLookup"].is_string()
                   ? QString::fromStdString(found["StyleLookup"].get<std::string>())
                   : QString();
    }
    // The text of a view's cell in its selected row; empty when no row is selected.
    QString SelectedCell(const QString& view, int column) {
        const json cells = Act("cells", view);
        const json rows = cells.value("rows", json::array());
        const int row = cells.value("current", -1);
        if (row < 0 || row >= int(rows.size()) || column < 0 || column >= int(rows[row].size())) return {};
        return QString::fromStdString(rows[row][column].get<std::string>());
    }
    // A PNG of the window of the named widget, or of the screen for an empty name; empty on failure.
    QByteArray Png(const QString& name = QString());

private:
    bool Send(const QByteArray& bytes);
    QByteArray ReadLine(int timeoutMs);

    QString FLabel;
    int FFd = -1;
    std::unique_ptr<TSessionProcess> FRelay;
    QByteArray FBuffer;
};

// Asks again until the condition holds or the deadline has passed; tests wait for states, never sleep.
bool WaitFor(const std::function<bool()>& condition, int deadlineMs = Guard);

// Stores the artifacts of every live probe client under test-artifacts/<name>/ and prints the folder.
QString StoreArtifacts(const QString& name);
// Adds the gtest listener that stores the artifacts of each failed test.
void InstallArtifactsListener();

} // namespace Quelmar::Testing
