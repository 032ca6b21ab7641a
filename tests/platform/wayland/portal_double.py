#!/usr/bin/python3
# A stand-in for the desktop's portal on a private session bus of its own,
# speaking the documented Screenshot and GlobalShortcuts methods and
# signals. It starts the bus, prints "address ADDRESS", then one line per
# call it answers ("screenshot", "bound SESSION ID TRIGGER DESCRIPTION",
# "closed SESSION"). Lines on standard input drive it: "activate ID" and
# "deactivate ID" send the signals for the session that bound ID.
#
#   --screenshot FILE|refuse|silent|none   answer FILE's URI, response 2,
#                                           never answer, or no interface;
#                                           FILE,FILE2,... answers each in
#                                           turn, then the last one again
#   --shortcuts accept|refuse|change|unset|empty|no-session|none
#                                           (empty: binds nothing and says
#                                           so; no-session: refuses every
#                                           session, as a back end that
#                                           does not serve it)
#   --answer-after MS                       each screenshot answered only
#                                           after MS (a desktop that asks)
#   --permission none|unset|yes|no|asks-no  a permission store beside it
#                                           remembering nothing or that for
#                                           screenshots; none: no store;
#                                           asks-no: nothing until a refusal
#                                           (the user's answer), then no
#   --bus session                           the session bus it was started
#                                           on, instead of a bus of its own
#   --fresh-copies                          answers a copy of FILE made for
#                                           each request (the program
#                                           removes every picture it is
#                                           answered), not FILE itself
import argparse
import os
import shutil
import subprocess
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHOT = "org.freedesktop.portal.Screenshot"
KEYS = "org.freedesktop.portal.GlobalShortcuts"
PROPS = "org.freedesktop.DBus.Properties"


def say(*words):
    print(*words, flush=True)


def request_path(sender, token):
    return "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request")
    def Close(self):
        say("request-closed")


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        say("closed", self.path)
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.sessions = {}  # path -> {id: trigger}
        self.requests = []
        self.shots = 0
        self.store = None

    def answer(self, sender, token, response, results, after=20):
        path = request_path(sender, token)
        req = Request(self.bus, path)
        self.requests.append(req)

        def send():
            req.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            say("answered", path)
            return False

        GLib.timeout_add(after, send)
        return dbus.ObjectPath(path)

    def interfaces(self):
        out = []
        if self.args.screenshot != "none":
            out.append(SHOT)
        if self.args.shortcuts != "none":
            out.append(KEYS)
        return out

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface not in self.interfaces() or name != "version":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(2 if interface == SHOT else 1)

    @dbus.service.method(SHOT, in_signature="sa{sv}", out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent, options, sender=None):
        if SHOT not in self.interfaces():
            raise dbus.exceptions.DBusException("no", name="org.freedesktop.DBus.Error.UnknownMethod")
        say("screenshot", "interactive=%d" % bool(options.get("interactive", True)))
        token = str(options["handle_token"])
        mode = self.args.screenshot
        if mode == "silent":
            path = request_path(sender, token)
            self.requests.append(Request(self.bus, path))
            return dbus.ObjectPath(path)
        after = self.args.answer_after
        if mode == "refuse":
            # The user's answer to the question, kept as GNOME keeps it.
            if self.store and self.store.remembered == "asks-no":
                self.store.remembered = "no"
            return self.answer(sender, token, 2, {}, after)
        files = mode.split(",")
        picked = files[min(self.shots, len(files) - 1)]
        self.shots += 1
        if self.args.fresh_copies:
            copy = "%s.%d.png" % (picked, self.shots)
            shutil.copyfile(picked, copy)
            picked = copy
        # A path as given, or a URI ("file:///proc/self/environ").
        uri = picked if ":" in picked else "file://" + os.path.abspath(picked)
        return self.answer(sender, token, 0, {"uri": uri}, after)

    @dbus.service.method(KEYS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        if KEYS not in self.interfaces():
            raise dbus.exceptions.DBusException("no", name="org.freedesktop.DBus.Error.UnknownMethod")
        if self.args.shortcuts == "no-session":
            return self.answer(sender, str(options["handle_token"]), 2, {})
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), str(options["session_handle_token"]))
        self.sessions[session] = {}
        Session(self.bus, session, self)
        return self.answer(sender, str(options["handle_token"]), 0, {"session_handle": dbus.String(session)})

    @dbus.service.method(KEYS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        token = str(options["handle_token"])
        mode = self.args.shortcuts
        if mode == "refuse":
            return self.answer(sender, token, 2, {})
        if mode == "empty":
            say("bound-none", session)
            return self.answer(sender, token, 0, {"shortcuts": dbus.Array([], signature="(sa{sv})")})
        bound = []
        for sid, props in shortcuts:
            trigger = str(props.get("preferred_trigger", ""))
            say("bound", session, sid, trigger, str(props.get("description", "")))
            shown = {"accept": trigger.replace("CTRL", "Ctrl").replace("ALT", "Alt").upper(),
                     "change": "Ctrl+Shift+F", "unset": ""}[mode]
            self.sessions.setdefault(str(session), {})[str(sid)] = shown
            bound.append(dbus.Struct((sid, dbus.Dictionary({"description": props.get("description", ""),
                                                             "trigger_description": shown}, signature="sv"))))
        return self.answer(sender, token, 0, {"shortcuts": dbus.Array(bound, signature="(sa{sv})")})

    @dbus.service.method(KEYS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        listed = [dbus.Struct((sid, dbus.Dictionary({"trigger_description": t}, signature="sv")))
                  for sid, t in self.sessions.get(str(session), {}).items()]
        return self.answer(sender, str(options["handle_token"]), 0,
                           {"shortcuts": dbus.Array(listed, signature="(sa{sv})")})

    @dbus.service.signal(KEYS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(KEYS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    def fire(self, what, sid):
        for session, ids in list(self.sessions.items()):
            if sid in ids:
                signal = self.Activated if what == "activate" else self.Deactivated
                signal(dbus.ObjectPath(session), sid, dbus.UInt64(1), dbus.Dictionary({}, signature="sv"))
                say("fired", what, sid)
                return
        say("unbound", sid)


class PermissionStore(dbus.service.Object):
    def __init__(self, bus, remembered):
        super().__init__(bus, "/org/freedesktop/impl/portal/PermissionStore")
        self.remembered = remembered

    @dbus.service.method("org.freedesktop.impl.portal.PermissionStore", in_signature="ss", out_signature="a{sas}v")
    def Lookup(self, table, id):
        say("lookup", table, id)
        if self.remembered in ("unset", "asks-no") or table != "screenshot" or id != "screenshot":
            raise dbus.exceptions.DBusException("No entry", name="org.freedesktop.portal.Error.NotFound")
        return (dbus.Dictionary({"": dbus.Array([self.remembered], signature="s")}, signature="sas"),
                dbus.Byte(0, variant_level=1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshot", default="none")
    parser.add_argument("--shortcuts", default="none")
    parser.add_argument("--bus", default="own")
    parser.add_argument("--answer-after", type=int, default=20)
    parser.add_argument("--permission", default="none")
    parser.add_argument("--fresh-copies", action="store_true")
    args = parser.parse_args()
    daemon = None
    if args.bus == "session":
        address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    else:
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = daemon.stdout.readline().strip()
    try:
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
        portal = Portal(bus, args)
        store_name = None
        if args.permission != "none":
            store_name = dbus.service.BusName("org.freedesktop.impl.portal.PermissionStore", bus, do_not_queue=True)
            portal.store = PermissionStore(bus, args.permission)
        loop = GLib.MainLoop()

        def read_commands():
            for line in sys.stdin:
                words = line.split()
                if len(words) == 2:
                    GLib.idle_add(lambda w=words: portal.fire(w[0], w[1]) and False)
            GLib.idle_add(loop.quit)

        threading.Thread(target=read_commands, daemon=True).start()
        say("address", address)
        loop.run()
        del name, store_name
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()


if __name__ == "__main__":
    main()
