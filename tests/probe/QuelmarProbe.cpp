/*
 * Runs a line-based JSON request server on a local socket that lets GUI tests inspect and drive
 * the widgets of the running Qt program. StartFromEnvironment checks the socket path through
 * ProbeSocketPath, listens, and hands the server to a TProbe that qApp owns. TProbe accepts only
 * peers of its own effective uid, splits their bytes into lines in Read, and answers each line
 * through Handle and Run. Queries are answered at once from live widget state, while actions go
 * through Later, which replies first, acts on a later event-loop turn and records FActedNs; a
 * watch on a widget's text is rechecked each time the event dispatcher is about to block.
 */
#include "QuelmarProbe.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QScreen>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "VariantJson.h"

namespace Quelmar {

namespace {

using json = nlohmann::ordered_json;

// No request comes near this; a longer line is refused whole and the next one is read as usual.
constexpr qsizetype MaxLineBytes = 256 * 1024;

// The "raise" action throws this from a queued timer callback, after its reply, so it escapes the
// try in Handle.
QUELMAR_DECLARE_EXCEPTION(EProbeTestException, Exception)

json Text(const QString& s) {
    // toStdString yields UTF-8, which is the encoding the JSON dump expects for strings.
    return s.toStdString();
}

// A missing key and a non-string value both give an empty QString, so {"name": 5} ends like an
// absent name: FindWidget returns null.
QString Str(const json& request, const char* key) {
    const auto it = request.find(key);
    return it != request.end() && it->is_string() ? FromJsonString(it->get<std::string>()) : QString();
}

// Every echo mode other than Normal counts, so NoEcho and PasswordEchoOnEdit fields are hidden
// too.
bool IsPassword(const QWidget* w) {
    const auto* edit = qobject_cast<const QLineEdit*>(w);
    return edit && edit->echoMode() != QLineEdit::Normal;
}

// The text a user reads on a control, whatever its kind.
QString WidgetText(const QWidget* w) {
    // Checked before any property read, so a password's text is never fetched.
    if (IsPassword(w)) return QString();
    // The first property the widget has wins, in this order: a label answers with "text", a plain
    // text edit with "plainText", a combo box with "currentText", a group box with "title".
    for (const char* property : {"text", "plainText", "currentText", "title"}) {
        const QVariant v = w->property(property);
        if (v.isValid()) return v.toString();
    }
    // Only a window with none of these properties falls back to its title; any other widget gives
    // an empty string.
    return w->isWindow() ? w->windowTitle() : QString();
}

// Maps a property value to JSON by its type: a QRect(10, 20, 30, 40) becomes [10, 20, 30, 40], a
// QSize becomes [width, height], an invalid value becomes null, and other types become their
// string form.
json Value(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        // The three integer types are widened to 64 bits, so every UInt value fits; ULongLong is
        // not listed and takes the string form.
        return v.toLongLong();
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::QStringList: {
        json list = json::array();
        for (const QString& s : v.toStringList())
            list.push_back(Text(s));
        return list;
    }
    case QMetaType::QRect: {
        const QRect r = v.toRect();
        return {r.x(), r.y(), r.width(), r.height()};
    }
    case QMetaType::QSize:
        return {v.toSize().width(), v.toSize().height()};
    default:
        // An invalid variant, as for a property the widget does not have, gives null; any other
        // type is sent as its toString text, which is empty for types without a string conversion.
        return v.isValid() ? Text(v.toString()) : json();
    }
}

// The same [x, y, width, height] layout as a QRect in Value.
json Rect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

// The face a font is drawn in, as the font database matched it.
json Font(const QFont& font) {
    // QFontInfo reports the font actually matched, so family and pixel size may differ from what
    // was requested.
    const QFontInfo face(font);
    return {{"family", Text(face.family())},
            {"style", Text(face.styleName())},
            {"pixelSize", face.pixelSize()},
            {"fixedPitch", face.fixedPitch()}};
}

// The options a view hands its delegate for every cell (protected: reached through a public alias).
QStyleOptionViewItem CellOption(const QAbstractItemView* view) {
    // The using-declaration only gives the protected member a public name; the pointer-to-member
    // still belongs to QAbstractItemView, so it can be applied to any view, and the virtual call
    // reaches that view's own override.
    struct TAccess : QAbstractItemView {
        using QAbstractItemView::initViewItemOption;
    };
    QStyleOptionViewItem option;
    (view->*&TAccess::initViewItemOption)(&option);
    return option;
}

QWidget* FindWidget(const QString& name) {
    // An empty name matches nothing, instead of whatever widget findChild would return first.
    if (name.isEmpty()) return nullptr;
    // "outer/inner": the widget named inner inside the one named outer, for names that windows share.
    if (const qsizetype slash = name.lastIndexOf(QLatin1Char('/')); slash > 0) {
        // Recursion resolves the outer part first: "main/ok" finds "main", then searches all of
        // its descendants for "ok". A leading slash (slash at 0) is not a separator, so "/x" is
        // looked up as one name.
        QWidget* outer = FindWidget(name.left(slash));
        return outer ? outer->findChild<QWidget*>(name.mid(slash + 1)) : nullptr;
    }
    // Top-level windows are searched in the order QApplication lists them, each window's own name
    // before its descendants, and the first match wins.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == name) return top;
        if (auto* w = top->findChild<QWidget*>(name)) return w;
    }
    return nullptr;
}

// Encodes into memory; callers base64 the bytes for the JSON reply.
QByteArray Png(const QPixmap& pixmap) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "PNG");
    return bytes;
}

// Walks the whole widget tree, hidden widgets included with their "visible" flag; non-widget
// children are skipped. A password field reports only whether it is empty, and "text" and
// "children" appear only when non-empty.
json Tree(const QWidget* w) {
    json node = {{"name", Text(w->objectName())},
                 {"class", w->metaObject()->className()},
                 {"visible", w->isVisible()},
                 {"enabled", w->isEnabled()}};
    if (IsPassword(w))
        node["empty"] = static_cast<const QLineEdit*>(w)->text().isEmpty();
    else if (const QString text = WidgetText(w); !text.isEmpty())
        node["text"] = Text(text);
    json children = json::array();
    for (const QObject* child : w->children())
        if (child->isWidgetType()) children.push_back(Tree(static_cast<const QWidget*>(child)));
    if (!children.empty()) node["children"] = std::move(children);
    return node;
}

// The texts a modal box shows: its labels and buttons, in the order of the widget tree.
json VisibleTexts(const QWidget* box) {
    // findChildren is recursive, so nested labels and buttons count; hidden widgets and password
    // fields are filtered out.
    json texts = json::array();
    for (const QWidget* w : box->findChildren<QWidget*>())
        if (w->isVisible() && !IsPassword(w))
            if (const QString text = WidgetText(w); !text.isEmpty()) texts.push_back(Text(text));
    return texts;
}

// A user's click: sent to the top-level window at the point, so whatever covers the widget takes it and a
// window that a modal dialog blocks drops it.
void ClickAt(QWidget* target, QPoint local, bool dbl) {
    // A window that was never shown has no native handle, and the click is dropped silently.
    QWidget* top = target->window();
    QWindow* handle = top->windowHandle();
    if (!handle) return;
    // Converts to top-level coordinates: a button at (20, 30) in its window with local centre (40,
    // 12) is clicked at (60, 42).
    const QPoint at = target->mapTo(top, local);
    if (dbl)
        QTest::mouseDClick(handle, Qt::LeftButton, Qt::NoModifier, at);
    else
        QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, at);
}

// Nanoseconds of the monotonic clock, which every process of the machine shares.
qint64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class TProbe : public QObject {
public:
    // Parenting the server to the probe ties their lifetimes; each new connection goes through
    // Accept.
    TProbe(QLocalServer* server, TQuelmarProbe::TStoreReader store)
        : FServer(server), FStore(std::move(store)) {
        server->setParent(this);
        connect(server, &QLocalServer::newConnection, this, &TProbe::Accept);
    }

private:
    // Per-connection state: bytes received but not yet ending in a newline, and whether the rest
    // of an over-long line is being skipped.
    struct TPeer {
        QByteArray Buffer;
        bool Discarding = false;
    };

    // The first moment a widget reads a text, seen each time the GUI thread has handled what was pending:
    // a step is timed inside the program, free of the client's polling.
    struct TWatch {
        // A QPointer reads as null once the widget is deleted, which stops CheckWatch from
        // touching it.
        QPointer<QWidget> Widget;
        QString Text;
        // -1 until the text has been seen.
        qint64 SeenNs = -1;
    };

    void Accept() {
        // Drains every pending connection, since one newConnection signal may stand for several.
        while (QLocalSocket* socket = FServer->nextPendingConnection()) {
            ucred cred{};
            socklen_t length = sizeof cred;
            // SO_PEERCRED gives the uid of the process at the other end; a failed query or another
            // uid gets the connection aborted before any byte is read.
            if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                             &length) != 0 ||
                cred.uid != ::geteuid()) {
                std::fprintf(stderr, "probe: refused a peer of uid %u\n", cred.uid);
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // The buffer lives as long as the readyRead lambda holding it, that is until the
            // socket is deleted after it disconnects.
            auto peer = std::make_shared<TPeer>();
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, peer] { Read(socket, *peer); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Appends what arrived and answers each complete line in order: a buffer holding "a\nb"
    // answers "a" and keeps "b" for the next read.
    void Read(QLocalSocket* socket, TPeer& peer) {
        peer.Buffer += socket->readAll();
        for (;;) {
            const qsizetype nl = peer.Buffer.indexOf('\n');
            if (nl < 0) {
                // Past the limit with no newline, one error is sent, the bytes are dropped, and
                // Discarding makes the next newline end the refused line without answering its
                // tail.
                if (peer.Buffer.size() > MaxLineBytes) {
                    if (!peer.Discarding) Reply(socket, Error("line too long"));
                    peer.Discarding = true;
                    peer.Buffer.clear();
                }
                return;
            }
            const QByteArray line = peer.Buffer.left(nl);
            // Removes the newline too, so the next search starts on the following line.
            peer.Buffer.remove(0, nl + 1);
            if (peer.Discarding) {
                peer.Discarding = false;
                continue;
            }
            Reply(socket, Handle(line));
        }
    }

    // Every reply is one JSON object ending in a newline, matching the line framing of requests;
    // flush starts writing without waiting for the event loop.
    static void Reply(QLocalSocket* socket, const json& reply) {
        socket->write(QByteArray::fromStdString(reply.dump()) + '\n');
        socket->flush();
    }

    static json Error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

    // With exceptions off, bad JSON parses to a discarded value, which is not an object and gets
    // an error; any std::exception thrown by Run becomes an error reply, so the connection keeps
    // serving.
    json Handle(const QByteArray& line) {
        const json request = json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        if (!request.is_object()) return Error("not a JSON object");
        try {
            return Run(request);
        } catch (const std::exception& e) {
            return Error(e.what());
        }
    }

    // Carries out an action after the reply, on the GUI thread, while the widget still exists.
    template <class F> json Later(QWidget* w, F action) {
        QTimer::singleShot(0, w, [self = QPointer<TProbe>(this), w, action] {
            if (self) self->FActedNs = NowNs();
            action(w);
        });
        return {{"ok", true}};
    }

    void CheckWatch() {
        // Does nothing once seen, after the widget is gone, or while the text differs; the first
        // match stamps the time and unhooks itself so later turns cost nothing.
        if (FWatch.SeenNs >= 0 || !FWatch.Widget || WidgetText(FWatch.Widget) != FWatch.Text) return;
        FWatch.SeenNs = NowNs();
        disconnect(FWatchHook);
    }

    json Watch(QWidget* w, const QString& text) {
        // A new watch replaces any earlier one, together with its hook.
        disconnect(FWatchHook);
        FWatch = {w, text, -1};
        // Checked at once, so text already showing counts as seen now and no hook is needed.
        CheckWatch();
        if (FWatch.SeenNs < 0)
            FWatchHook = connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                 this, [this] { CheckWatch(); });
        return {{"ok", true}};
    }

    // Both moments on the shared monotonic clock, in nanoseconds; -1 for one that has not come yet.
    json Watched() const {
        // Values stay until the next watch; FActedNs is never reset and always holds the latest
        // action.
        return {{"ok", true}, {"seen", FWatch.SeenNs}, {"acted", FActedNs}};
    }

    json Run(const json& request) {
        // value throws a type error when "action" is not a string, which Handle turns into an
        // error reply.
        const std::string action = request.value("action", "");
        if (action == "windows") {
            json list = json::array();
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && !top->objectName().isEmpty()) list.push_back(Text(top->objectName()));
            return {{"ok", true}, {"windows", list}};
        }
        if (action == "modal") {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return {{"ok", true}, {"modal", nullptr}};
            return {{"ok", true},
                    {"modal", Text(modal->objectName())},
                    {"class", modal->metaObject()->className()},
                    {"title", Text(modal->windowTitle())},
                    {"texts", VisibleTexts(modal)}};
        }
        if (action == "store") {
            // Without a store reader the request fails instead of answering empty text.
            if (!FStore) return Error("no store");
            return {{"ok", true}, {"value", Text(FStore(Str(request, "key")))}};
        }
        if (action == "raise") {
            QTimer::singleShot(0, qApp,
                               [] { throw EProbeTestException(QStringLiteral("Probe test exception")); });
            return {{"ok", true}};
        }
        if (action == "png" && Str(request, "name").isEmpty()) {
            QScreen* screen = QGuiApplication::primaryScreen();
            if (!screen) return Error("no screen");
            // Without a name, grabWindow(0) captures the whole primary screen; a named "png" falls
            // through to the window capture below.
            return {{"ok", true}, {"png", Png(screen->grabWindow(0)).toBase64().toStdString()}};
        }
        if (action == "watched") return Watched();
        if (action == "tree") {
            json windows = json::array();
            for (QWidget* top : QApplication::topLevelWidgets())
                windows.push_back(Tree(top));
            return {{"ok", true}, {"tree", windows}};
        }

        // Every action from here on needs a widget; a missing name yields the error with an empty
        // name in quotes.
        const QString name = Str(request, "name");
        QWidget* w = FindWidget(name);
        if (!w) return Error("no widget named \"" + name.toStdString() + "\"");

        if (action == "find") return Describe(w, request);
        if (action == "watch") {
            if (IsPassword(w)) return Error("a password field cannot be watched");
            return Watch(w, Str(request, "text"));
        }
        if (action == "png")
            return {{"ok", true}, {"png", Png(w->window()->grab()).toBase64().toStdString()}};
        if (action == "focus") {
            QWidget* top = w->window();
            // focusWidget names the widget holding focus within that window even when it is
            // inactive; "active" tells whether the window has the keyboard.
            QWidget* focus = top->focusWidget();
            return {{"ok", true},
                    {"focus", focus ? Text(focus->objectName()) : json()},
                    {"active", top->isActiveWindow()}};
        }
        if (action == "cells") {
            auto* view = qobject_cast<QAbstractItemView*>(w);
            if (!view || !view->model()) return Error("not a view");
            const QAbstractItemModel* model = view->model();
            json rows = json::array();
            // Reads the display text of each top-level row and column through the model; child
            // rows of a tree model are not visited.
            for (int r = 0; r < model->rowCount(); ++r) {
                json row = json::array();
                for (int c = 0; c < model->columnCount(); ++c)
                    row.push_back(Text(model->index(r, c).data().toString()));
                rows.push_back(std::move(row));
            }
            // Where each column lies in the window, as a user sees it over the rows.
            json columns = json::array();
            // Only table views report columns. The header's position is in viewport coordinates
            // and is mapped into the window: a section at x=100 in a viewport that starts at x=2
            // reports 102.
            if (auto* table = qobject_cast<QTableView*>(view))
                for (int c = 0; c < model->columnCount(); ++c) {
                    const int x = table->horizontalHeader()->sectionViewportPosition(c);
                    columns.push_back({table->viewport()->mapTo(view->window(), QPoint(x, 0)).x(),
                                       table->columnWidth(c)});
                }
            // The selected row as the view holds it (-1: none), and the font the delegate draws the cells in.
            const int current = view->currentIndex().row();
            const json font = Font(CellOption(view).font);
            return {{"ok", true}, {"rows", rows}, {"columns", columns}, {"current", current}, {"font", font}};
        }
        if (action == "click") return Later(w, [](QWidget* t) { ClickAt(t, t->rect().center(), false); });
        if (action == "doubleClick") {
            auto* view = qobject_cast<QAbstractItemView*>(w);
            // Views double-click a cell instead; any other widget gets a double-click at its
            // centre.
            if (!view) return Later(w, [](QWidget* t) { ClickAt(t, t->rect().center(), true); });
            const QModelIndex index =
                view->model() ? view->model()->index(request.value("row", -1), request.value("column", 0))
                              : QModelIndex();
            if (!index.isValid()) return Error("no such cell");
            // Scrolling first puts the cell on screen; visualRect is in viewport coordinates, so
            // the click targets the viewport.
            view->scrollTo(index);
            const QPoint at = view->visualRect(index).center();
            return Later(view->viewport(), [at](QWidget* t) { ClickAt(t, at, true); });
        }
        if (action == "type") {
            const QString text = Str(request, "text");
            return Later(w, [text](QWidget* t) { QTest::keyClicks(t, text); });
        }
        if (action == "key") {
            // Only the first chord is sent: "Ctrl+S" becomes S with Control, and "Ctrl+K, Ctrl+C"
            // sends only Ctrl+K.
            const QKeySequence sequence = QKeySequence::fromString(Str(request, "key"));
            if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) return Error("unknown key");
            const QKeyCombination key = sequence[0];
            return Later(w, [key](QWidget* t) { QTest::keyClick(t, key.key(), key.keyboardModifiers()); });
        }
        if (action == "close") {
            // What a window manager's close button does: a close event through the window, which the
            // program may refuse.
            QWidget* top = w->window();
            return Later(top, [](QWidget* t) {
                // Sent to the native window rather than the widget, so it takes the same path as a
                // close from the window manager; a window without a handle ignores it.
                if (QWindow* handle = t->windowHandle()) {
                    QCloseEvent event;
                    QCoreApplication::sendEvent(handle, &event);
                }
            });
        }
        return Error("unknown action \"" + action + "\"");
    }

    static json Describe(const QWidget* w, const json& request) {
        // "geometry" is relative to the widget's window, "globalGeometry" to the screen.
        const QPoint origin = w->mapTo(w->window(), QPoint(0, 0));
        json reply = {{"ok", true},
                      {"class", w->metaObject()->className()},
                      {"visible", w->isVisible()},
                      {"enabled", w->isEnabled()},
                      {"geometry", Rect(QRect(origin, w->size()))},
                      {"globalGeometry", Rect(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()))}};
        const auto properties = request.find("properties");
        // Only a non-empty array counts as a request for properties.
        const bool asked = properties != request.end() && properties->is_array() && !properties->empty();
        if (IsPassword(w)) {
            // A password edit shows only whether it holds something.
            if (asked) return Error("property reads are refused for password fields");
            reply["empty"] = static_cast<const QLineEdit*>(w)->text().isEmpty();
            return reply;
        }
        if (w->isWindow()) {
            // What the window asks of the window manager, and its X window once it has one.
            reply["windowFlags"] = static_cast<qint64>(w->windowFlags().toInt());
            // internalWinId is 0 until the window has a native window.
            reply["windowId"] = static_cast<qint64>(w->internalWinId());
        }
        reply["text"] = Text(WidgetText(w));
        // Value gives null when the widget has no such property.
        reply["StyleLookup"] = Value(w->property("StyleLookup"));
        // After the style sheet, which may replace the font the control was given.
        reply["font"] = Font(w->font());
        if (asked) {
            json values = json::object();
            // Entries that are not strings are skipped; a property the widget lacks reads as null
            // under its name.
            for (const json& p : *properties)
                if (p.is_string())
                    values[p.get<std::string>()] = Value(w->property(p.get<std::string>().c_str()));
            reply["properties"] = std::move(values);
        }
        return reply;
    }

    QLocalServer* FServer;
    // May be empty, in which case "store" answers an error.
    TQuelmarProbe::TStoreReader FStore;
    TWatch FWatch;
    // Connection to the dispatcher's aboutToBlock, live only while a watch waits.
    QMetaObject::Connection FWatchHook;
    // -1 until the first queued action has run.
    qint64 FActedNs = -1;
};

// The folder must be the user's own runtime folder, not a link, closed to others.
bool IsPrivateFolder(const QByteArray& path) {
    // lstat does not follow a link, so a linked folder fails S_ISDIR; the 077 mask demands no
    // group or other bits: 0700 passes, 0750 fails.
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Returns empty so the caller treats a refusal like a probe that was not asked for.
QString Refuse(const char* reason) {
    std::fprintf(stderr, "probe: not started: %s\n", reason);
    return QString();
}

// The socket path when the environment names an acceptable one.
QString ProbeSocketPath() {
    const QString wanted = qEnvironmentVariable("QUELMAR_PROBE_SOCKET");
    // Unset means no probe, without any message.
    if (wanted.isEmpty()) return QString();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)) return Refuse("no runtime folder");
    if (!IsPrivateFolder(QFile::encodeName(runtime))) return Refuse("the runtime folder is not private");
    // The containment check below compares against the resolved runtime path, since the variable's
    // own parents may go through links.
    const QString canonicalRuntime = QFileInfo(runtime).canonicalFilePath();
    const QFileInfo socket(wanted);
    // Every part of the path is what it says: no "..", no link on the way.
    if (!QDir::isAbsolutePath(wanted) || QDir::cleanPath(wanted) != wanted)
        return Refuse("the socket path is not a clean absolute path");
    // canonicalFilePath resolves links and is empty for a folder that does not exist, so equality
    // means the folder exists and no link lies on the way.
    if (QFileInfo(socket.absolutePath()).canonicalFilePath() != socket.absolutePath())
        return Refuse("the socket's folder is reached through a link");
    // The prefix must end at a path boundary: with runtime "/run/user/1000", a socket folder
    // "/run/user/10001" starts with the prefix but is refused.
    if (!socket.absolutePath().startsWith(canonicalRuntime) ||
        (socket.absolutePath() != canonicalRuntime &&
         !socket.absolutePath().startsWith(canonicalRuntime + QLatin1Char('/'))))
        return Refuse("the socket is outside the runtime folder");
    struct stat st {};
    // A missing path is fine; an existing one must be a socket of this uid, which is removed so
    // listen can bind again.
    if (::lstat(QFile::encodeName(wanted).constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return Refuse("the socket path is taken");
        ::unlink(QFile::encodeName(wanted).constData()); // our own stale socket
    }
    return wanted;
}

} // namespace

bool TQuelmarProbe::StartFromEnvironment(TStoreReader store) {
    const QString path = ProbeSocketPath();
    if (path.isEmpty()) return false;
    // Created without a parent until TProbe adopts it, so a failed listen deletes it here.
    auto* server = new QLocalServer();
    // UserAccessOption limits the socket file to the user, on top of the peer uid check in Accept.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        std::fprintf(stderr, "probe: not started: %s\n", server->errorString().toLocal8Bit().constData());
        delete server;
        return false;
    }
    // Owned by the application, so it goes with it.
    (new TProbe(server, std::move(store)))->setParent(qApp);
    return true;
}

} // namespace Quelmar
