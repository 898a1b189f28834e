#!/usr/bin/python3
"""A stand-in settings portal for the end-to-end tests. Run under dbus-run-session: it owns
org.freedesktop.portal.Desktop on that session bus with org.freedesktop.portal.Settings, whose
org.freedesktop.appearance color-scheme is its first argument, and prints its process id and
the bus address once it is ready. Each line read on standard input is a new value, which it
takes and signals with SettingChanged."""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
SETTINGS = 'org.freedesktop.portal.Settings'
APPEARANCE = 'org.freedesktop.appearance'


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, PATH)
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def ReadOne(self, namespace, key):
        if namespace == APPEARANCE and key == 'color-scheme':
            return dbus.UInt32(self.scheme)
        raise dbus.exceptions.DBusException('no such setting', name='org.freedesktop.portal.Error.NotFound')

    @dbus.service.signal(SETTINGS, signature='ssv')
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, int(sys.argv[1]))
    name = dbus.service.BusName(NAME, bus)

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            GLib.idle_add(loop.quit)
            return False
        portal.scheme = int(line.strip())
        portal.SettingChanged(APPEARANCE, 'color-scheme', dbus.UInt32(portal.scheme, variant_level=1))
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_line)
    print(os.getpid(), os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True)
    assert name
    loop.run()


if __name__ == '__main__':
    main()
