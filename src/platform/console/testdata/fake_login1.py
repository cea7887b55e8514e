#!/usr/bin/python3
"""A login manager stand-in on a test's own bus: Manager.GetSession and Session objects with LockedHint.

Usage: fake_login1.py <bus address>. Prints "ready" once it owns org.freedesktop.login1, then reads
commands from stdin, one a line, and answers each with "ok":
  set <id> <0|1>   the session exists, with LockedHint false (0) or true (1)
  drop <id>        the session is gone: GetSession answers NoSuchSession
  mute             from now on no method call is ever answered
  shutdown <0|1>   the manager signals PrepareForShutdown with false (0) or true (1)
  sleep <1|0>      the manager signals PrepareForSleep(true) before a suspend, (false) after it
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"

muted = False
unanswered = []  # replies held back while muted, so the callers wait for them


def escape(label):
    return "".join(c if c.isalnum() and not (i == 0 and c.isdigit()) else "_%02x" % ord(c)
                   for i, c in enumerate(label)) or "_"


class Session(dbus.service.Object):
    def __init__(self, bus, path, locked):
        super().__init__(bus, path)
        self.locked = locked

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        if muted:
            unanswered.append(reply)
        elif interface == SESSION and name == "LockedHint":
            reply(dbus.Boolean(self.locked))
        else:
            error(dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty"))


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.bus = bus
        self.sessions = {}

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o", async_callbacks=("reply", "error"))
    def GetSession(self, session_id, reply, error):
        if muted:
            unanswered.append(reply)
        elif session_id in self.sessions:
            reply(dbus.ObjectPath(self.sessions[session_id].__dbus_object_path__))
        else:
            error(dbus.exceptions.DBusException("No session '%s' known" % session_id,
                                                name="org.freedesktop.login1.NoSuchSession"))

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass

    def set(self, session_id, locked):
        if session_id in self.sessions:
            self.sessions[session_id].locked = locked
        else:
            path = "/org/freedesktop/login1/session/" + escape(session_id)
            self.sessions[session_id] = Session(self.bus, path, locked)

    def drop(self, session_id):
        self.sessions.pop(session_id).remove_from_connection()

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus, do_not_queue=True)
    manager = Manager(bus)
    loop = GLib.MainLoop()

    def command(channel, condition):
        global muted
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[0] == "set":
            manager.set(words[1], words[2] == "1")
        elif words[0] == "drop":
            manager.drop(words[1])
        elif words[0] == "mute":
            muted = True
        elif words[0] == "shutdown":
            manager.PrepareForShutdown(dbus.Boolean(words[1] == "1"))
        elif words[0] == "sleep":
            manager.PrepareForSleep(words[1] == "1")
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
