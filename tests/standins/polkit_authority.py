#!/usr/bin/python3
"""Stand-in for the polkit authority on a private system bus, built on python-dbusmock.

Starts its own D-Bus daemon, owns org.freedesktop.PolicyKit1 on it with this file as the mock's
template, and prints the port of its control server (127.0.0.1) as the first line of standard
output. The process under test gets the bus through DBUS_SYSTEM_BUS_ADDRESS.

The authority knows the actions of the policy files named on the command line, as polkitd knows
those installed in its actions folder. CheckAuthorization answers as set: "authorized", "denied"
(not authorized, as for a dismissed dialog), "error" (org.freedesktop.PolicyKit1.Error.Failed) or
"hang" (no answer until the check is cancelled, or until another answer is set, which the
waiting checks then get: a dialog the user answers late). Every check is recorded with its subject, its
flags and the caller's own pid as the bus daemon sees it.

Control routes:
  GET  /address   {"address": the bus address}
  POST /answer    {"answer": one of the four, "known": whether the actions are known}
  GET  /checks    {"checks": [{"action", "subject_kind", "subject", "details", "flags",
                   "cancellation_id", "caller_pid"}], "cancels": [cancellation ids]}
Usage: polkit_authority.py POLICY-FILE...
"""
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET

import dbus
import dbus.service

BUS_NAME = "org.freedesktop.PolicyKit1"
MAIN_OBJ = "/org/freedesktop/PolicyKit1/Authority"
MAIN_IFACE = "org.freedesktop.PolicyKit1.Authority"
SYSTEM_BUS = True
ERROR_FAILED = "org.freedesktop.PolicyKit1.Error.Failed"
ERROR_CANCELLED = "org.freedesktop.PolicyKit1.Error.Cancelled"
IMPLICIT = {"no": 0, "auth_self": 1, "auth_admin": 2, "auth_self_keep": 3, "auth_admin_keep": 4, "yes": 5}


def read_actions(paths):
    """The action descriptions of policy files, as EnumerateActions returns them."""
    out = []
    for path in paths:
        root = ET.parse(path).getroot()
        vendor = root.findtext("vendor", "")
        for a in root.findall("action"):
            d = a.find("defaults")
            implicit = [IMPLICIT[d.findtext(k, "no")] for k in ("allow_any", "allow_inactive", "allow_active")]
            out.append((a.get("id"), a.findtext("description", ""), a.findtext("message", ""), vendor,
                        root.findtext("vendor_url", ""), root.findtext("icon_name", ""), *implicit,
                        dbus.Dictionary({}, signature="ss")))
    return out


# --- The mock's template (dbusmock loads this file for its methods) ---------------------------------

def load(mock, parameters):
    mock.policy_actions = read_actions(parameters.get("policies", []))
    mock.answer = "authorized"
    mock.known = True
    mock.checks = []
    mock.cancels = []
    mock.waiting = {}


def plain(value):
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    return str(value)


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="a(ssssssuuua{ss})")
def EnumerateActions(self, _locale):
    return self.policy_actions if self.known else []


@dbus.service.method(MAIN_IFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})",
                     sender_keyword="sender", async_callbacks=("ok_cb", "err_cb"))
def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id, sender, ok_cb, err_cb):
    daemon = dbus.Interface(self.connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    self.checks.append({"action": str(action_id), "subject_kind": str(subject[0]), "subject": plain(subject[1]),
                        "details": plain(details), "flags": int(flags), "cancellation_id": str(cancellation_id),
                        "caller_pid": int(daemon.GetConnectionUnixProcessID(sender))})
    known = self.known and any(a[0] == action_id for a in self.policy_actions)
    if not known:
        err_cb(dbus.exceptions.DBusException(f"Action {action_id} is not registered", name=ERROR_FAILED))
    elif self.answer == "error":
        err_cb(dbus.exceptions.DBusException("the authority failed on purpose", name=ERROR_FAILED))
    elif self.answer == "hang":
        self.waiting[(str(sender), str(cancellation_id))] = (ok_cb, err_cb)
    else:
        ok_cb((self.answer == "authorized", False, dbus.Dictionary({}, signature="ss")))


def release_waiting(mock):
    """The checks left waiting get the answer now set."""
    waiting, mock.waiting = mock.waiting, {}
    for ok_cb, err_cb in waiting.values():
        if mock.answer == "error":
            err_cb(dbus.exceptions.DBusException("the authority failed on purpose", name=ERROR_FAILED))
        else:
            ok_cb((mock.answer == "authorized", False, dbus.Dictionary({}, signature="ss")))
    return False


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="", sender_keyword="sender")
def CancelCheckAuthorization(self, cancellation_id, sender):
    self.cancels.append(str(cancellation_id))
    waiting = self.waiting.pop((str(sender), str(cancellation_id)), None)
    if waiting:
        waiting[1](dbus.exceptions.DBusException("The authorization check was cancelled", name=ERROR_CANCELLED))


# --- The process: its bus, the mock on it, the control server ---------------------------------------

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def die_with_parent():
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    # Stopped before its loop runs, it still takes its bus daemon down with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    work = tempfile.mkdtemp(prefix="polkit-standin-")
    conf = os.path.join(work, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONFIG.format(dir=work))
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + conf],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              preexec_fn=die_with_parent)
    try:
        serve(daemon.stdout.readline().strip())
    finally:
        daemon.terminate()
        daemon.wait()
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)


def serve(address):
    import json

    import dbus.mainloop.glib
    from dbusmock.mockobject import DBusMockObject
    from gi.repository import GLib

    import standin

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(BUS_NAME, bus, allow_replacement=False, replace_existing=False, do_not_queue=True)
    mock = DBusMockObject(name, MAIN_OBJ, MAIN_IFACE, {}, logfile=os.devnull)
    mock.AddTemplate(os.path.abspath(__file__), {"policies": [os.path.abspath(p) for p in sys.argv[1:]]})

    lock = threading.Lock()

    class Handler(standin.Handler):
        def do_GET(self):
            with lock:
                if self.path == "/address":
                    return self.send(200, {"address": address})
                if self.path == "/checks":
                    return self.send(200, {"checks": list(mock.checks), "cancels": list(mock.cancels)})
            self.error(404, "no such route")

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
            if self.path != "/answer" or body.get("answer", "authorized") not in ("authorized", "denied", "error",
                                                                                 "hang"):
                return self.error(400, "unknown route or answer")
            with lock:
                mock.answer = body.get("answer", "authorized")
                mock.known = bool(body.get("known", True))
            if mock.answer != "hang":
                GLib.idle_add(release_waiting, mock)
            self.send(200, {})

    server = standin.listen(Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
