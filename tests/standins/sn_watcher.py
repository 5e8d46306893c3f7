#!/usr/bin/python3
"""Stand-in for the desktop's status-notifier watcher and host, on the session bus.

When a tray item registers, writes its menu (label and enabled state of each entry, read over
the menu's D-Bus interface) to OUT as JSON lines, chooses "Lock Vault", waits until EVENTS
holds "vault-lock-requested", then chooses "Quit" and ends when the item leaves the bus.
With --quit-on, it runs until killed, and while TRIGGER exists chooses "Quit" on the item that
registered last (again every 5 s, as a click can be lost).
Usage: sn_watcher.py READY_FILE OUT EVENTS
       sn_watcher.py --quit-on TRIGGER READY_FILE
"""
import json
import os
import sys

from gi.repository import Gio, GLib

quit_on = None
if sys.argv[1] == "--quit-on":
    quit_on, ready_file = sys.argv[2:4]
    out_file = events_file = None
else:
    ready_file, out_file, events_file = sys.argv[1:4]

XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""
loop = GLib.MainLoop()
items = []
done = {"acting": False}


def call(conn, name, path, iface, method, args, reply):
    return conn.call_sync(name, path, iface, method, args, GLib.VariantType(reply), 0, 5000, None)


def read_menu(conn, name, path):
    menu = call(conn, name, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
    title = call(conn, name, path, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Title")), "(v)").unpack()[0]
    _, layout = call(conn, name, menu, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    entries = [{"id": cid, "label": props.get("label", ""), "enabled": props.get("enabled", True)}
               for cid, props, _ in layout[2]]
    return menu, title, entries


# A click can be lost while the item is still settling (a call that times out under load, a
# menu laid out again with new ids): each is sent again, from a fresh layout, until it shows.
def click(conn, name, path, label):
    try:
        menu, _, entries = read_menu(conn, name, path)
        ids = {e["label"]: e["id"] for e in entries}
        call(conn, name, menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("i", 0), 0)), "()")
    except (GLib.Error, KeyError) as e:
        print(f"sn_watcher: {label}: {e}", file=sys.stderr)


def quit_when_asked(conn):
    state = {"ticks": 0}

    def tick():
        if not os.path.exists(quit_on) or not items:
            state["ticks"] = 0
            return True
        if state["ticks"] % 50 == 0:
            name, path = items_at[-1]
            click(conn, name, path, "Quit")
        state["ticks"] += 1
        return True

    GLib.timeout_add(100, tick)


items_at = []


def act(conn, name, path):
    try:
        menu, title, entries = read_menu(conn, name, path)
    except GLib.Error as e:
        print(f"sn_watcher: menu: {e}", file=sys.stderr)
        return True
    with open(out_file, "w") as f:
        f.write(json.dumps({"title": title}) + "\n")
        for e in entries:
            f.write(json.dumps({"label": e["label"], "enabled": e["enabled"]}) + "\n")

    def locked():
        try:
            with open(events_file) as f:
                return "vault-lock-requested" in f.read()
        except FileNotFoundError:
            return False

    state = {"ticks": 0, "quitting": False}

    def tick():
        state["ticks"] += 1
        if not state["quitting"] and locked():
            state["quitting"] = True
            state["ticks"] = 0
        if state["ticks"] % 50 == 1:
            click(conn, name, path, "Quit" if state["quitting"] else "Lock Vault")
        return True

    # The program gone from the bus is the end of the Quit choice.
    Gio.bus_watch_name_on_connection(conn, name, Gio.BusNameWatcherFlags.NONE, None, lambda *a: loop.quit())
    GLib.timeout_add(100, tick)
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(name + item_path)
        items_at.append((name, item_path))
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + item_path,)))
        if not done["acting"] and not quit_on:
            done["acting"] = True
            GLib.timeout_add(500, act, conn, name, item_path)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
    if quit_on:
        quit_when_asked(conn)


def on_name(conn, name):
    with open(ready_file, "w") as f:
        f.write("ready\n")


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
if not quit_on:
    GLib.timeout_add_seconds(120, lambda: loop.quit())
loop.run()
