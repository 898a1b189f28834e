#!/usr/bin/python3
"""Stand-ins for the desktop's accessibility services, so that a test can read the program's
AT-SPI tree the way a screen reader does: a session bus whose org.a11y.Bus hands out an
accessibility bus and says a screen reader is on, and on that bus a registry that takes the
program's root. Prints {"session": address} once ready; then each line "tree" on standard input
answers with the tree under the program's root as [depth, role, name] rows."""
import json
import os
import subprocess
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def start_bus():
    daemon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                              stdout=subprocess.PIPE, text=True)
    return daemon, daemon.stdout.readline().strip()


class A11yBus(dbus.service.Object):
    def __init__(self, bus, address):
        super().__init__(bus, '/org/a11y/bus')
        self.address = address

    @dbus.service.method('org.a11y.Bus', out_signature='s')
    def GetAddress(self):
        return self.address

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return dbus.Boolean(True)

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {'IsEnabled': dbus.Boolean(True), 'ScreenReaderEnabled': dbus.Boolean(True)}


class Registry(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/a11y/atspi/accessible/root')
        self.plugs = []

    @dbus.service.method('org.a11y.atspi.Socket', in_signature='(so)', out_signature='(so)', sender_keyword='sender')
    def Embed(self, plug, sender=None):
        self.plugs.append((str(plug[0]), str(plug[1])))
        return (dbus.String('org.a11y.atspi.Registry'), dbus.ObjectPath('/org/a11y/atspi/accessible/root'))


class Events(dbus.service.Object):
    """The registry's event and key listener calls, answered with nothing."""

    def __init__(self, bus):
        super().__init__(bus, '/org/a11y/atspi/registry')

    @dbus.service.method('org.a11y.atspi.Registry', out_signature='a(ss)')
    def GetRegisteredEvents(self):
        return dbus.Array([], signature='(ss)')


def walk(bus, name, path, depth, rows, seen):
    if (name, path) in seen or len(rows) > 5000:
        return
    seen.add((name, path))
    node = bus.get_object(name, path, introspect=False)
    accessible = dbus.Interface(node, 'org.a11y.atspi.Accessible')
    properties = dbus.Interface(node, 'org.freedesktop.DBus.Properties')
    try:
        role = str(accessible.GetRoleName())
        label = str(properties.Get('org.a11y.atspi.Accessible', 'Name'))
        children = accessible.GetChildren()
    except dbus.DBusException:
        return
    rows.append([depth, role, label])
    for child_name, child_path in children:
        walk(bus, str(child_name), str(child_path), depth + 1, rows, seen)


def main():
    DBusGMainLoop(set_as_default=True)
    session_daemon, session_address = start_bus()
    a11y_daemon, a11y_address = start_bus()
    session = dbus.bus.BusConnection(session_address)
    a11y = dbus.bus.BusConnection(a11y_address)
    keep = [dbus.service.BusName('org.a11y.Bus', session), dbus.service.BusName('org.a11y.atspi.Registry', a11y)]
    A11yBus(session, a11y_address)
    registry = Registry(a11y)
    Events(a11y)
    loop = GLib.MainLoop()

    def commands():
        for line in sys.stdin:
            if line.strip() == 'tree':
                done = threading.Event()
                answer = {}

                def read():
                    rows = []
                    for name, path in registry.plugs:
                        walk(a11y, name, path, 0, rows, set())
                    answer['rows'] = rows
                    done.set()
                    return False
                GLib.idle_add(read)
                done.wait()
                print(json.dumps(answer['rows']), flush=True)
        GLib.idle_add(loop.quit)

    threading.Thread(target=commands, daemon=True).start()
    print(json.dumps({'session': session_address}), flush=True)
    try:
        loop.run()
    finally:
        del keep
        for daemon in (session_daemon, a11y_daemon):
            daemon.terminate()


if __name__ == '__main__':
    main()
