/*
 * Sets or clears the EWMH skip-taskbar state of an X11 window through Qt's xcb connection. Atoms
 * are looked up by name on each call. A mapped window sends a _NET_WM_STATE client message to its
 * root window for the window manager. An unmapped window has its _NET_WM_STATE property rewritten
 * directly. Off X11 every call does nothing.
 */
#include "Quelmar.FMX.Taskbar.X11.h"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace Quelmar::TaskbarX11 {

namespace {

xcb_connection_t* Connection() {
    // Null when there is no application object or the platform is not X11.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    // A blocking round trip to the server. The reply is allocated by xcb and must be released with
    // free.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
    // A missing reply gives XCB_ATOM_NONE, which callers treat as failure.
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

xcb_window_t RootOf(xcb_connection_t* c, xcb_window_t window) {
    // The message must go to the root of the window's own screen; a failed query gives
    // XCB_WINDOW_NONE.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const xcb_window_t root = tree ? tree->root : xcb_window_t(XCB_WINDOW_NONE);
    std::free(tree);
    return root;
}

} // namespace

bool Available() {
    return Connection() != nullptr;
}

void SetSkipTaskbar(std::uint32_t window, bool skip, bool mapped) {
    xcb_connection_t* c = Connection();
    if (!c || window == 0) return;
    const xcb_atom_t state = Atom(c, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = Atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    // Without both atoms no request is sent.
    if (state == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE) return;

    if (mapped) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = state;
        // Action 1 adds the state and 0 removes it.
        event.data.data32[0] = skip ? 1 : 0; // _NET_WM_STATE_ADD : _NET_WM_STATE_REMOVE
        event.data.data32[1] = skipTaskbar;
        // Source indication 1 marks a normal application request.
        event.data.data32[3] = 1; // from an application
        // The window manager receives the event by its substructure redirect selection on the
        // root.
        xcb_send_event(c, 0, RootOf(c, window),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        return;
    }

    // Other states on the window (Qt's own among them) stay as they are.
    std::vector<xcb_atom_t> atoms;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        // The value length is in bytes; each atom takes 4.
        for (int i = 0, n = xcb_get_property_value_length(reply) / 4; i < n; ++i)
            if (data[i] != skipTaskbar) atoms.push_back(data[i]);
    }
    std::free(reply);
    if (skip) atoms.push_back(skipTaskbar);
    // An empty list removes the property instead of writing a zero-length one.
    if (atoms.empty())
        xcb_delete_property(c, window, state);
    else
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    // Flushed so the request leaves at once, not with Qt's next batch.
    xcb_flush(c);
}

} // namespace Quelmar::TaskbarX11
