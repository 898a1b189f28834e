#!/usr/bin/python3
"""A stand-in tray host for the end-to-end tests: it owns org.kde.StatusNotifierWatcher on the
session bus it finds (run it under dbus-run-session for a private one), says a host is
registered, and prints its process id and the bus address once it is ready, then "item NAME"
for each status-notifier item that registers. A line "menu X Y" read on standard input asks
every registered item for its context menu at X, Y, as a right click on the icon would; each
answer prints "menu-asked" (or "menu-failed" and the error)."""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.kde.StatusNotifierWatcher'
PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
PROPERTIES = 'org.freedesktop.DBus.Properties'


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.items = []

    def properties(self):
        return {
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
        }

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        values = self.properties()
        if interface != NAME or name not in values:
            raise dbus.exceptions.DBusException('no such property', name='org.freedesktop.DBus.Error.UnknownProperty')
        return values[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties() if interface == NAME else {}

    @dbus.service.method(NAME, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item may name itself by path only; then its connection is the service.
        name = str(service) if not str(service).startswith('/') else str(sender)
        self.items.append(name)
        self.StatusNotifierItemRegistered(name)
        print('item', name, flush=True)

    @dbus.service.method(NAME, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(NAME, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(NAME, bus)

    def ask_menu(x, y):
        for item in watcher.items:
            bus.get_object(item, '/StatusNotifierItem').ContextMenu(
                dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM,
                reply_handler=lambda: print('menu-asked', flush=True),
                error_handler=lambda error: print('menu-failed', error, flush=True))

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            return False
        words = line.split()
        if len(words) == 3 and words[0] == 'menu':
            ask_menu(int(words[1]), int(words[2]))
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_line)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    print(os.getpid(), os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True)
    assert name
    loop.run()


if __name__ == '__main__':
    main()
