#!/usr/bin/python3
"""A stand-in desktop notification service for the end-to-end tests. Run under
dbus-run-session: it owns org.freedesktop.Notifications on that session bus, records every
Notify call and every launcher-entry Update signal as one JSON line in the file named by its
first argument, and prints its process id and the bus address once it is ready. A second argument "plain" makes it
a service that does not read markup, "actions" one that shows actions; the test makes it report the user's
pick of an action with its method Invoke (interface example.lumra.test.Notifications), so that the signals
come from the service itself."""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'
CONTROL = 'example.lumra.test.Notifications'


def plain(value):
    """D-Bus values as plain JSON values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte, int)):
        return int(value)
    if isinstance(value, (dbus.Double, float)):
        return float(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list, tuple)):
        return [plain(v) for v in value]
    return str(value)


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, record):
        with open(self.path, 'a', encoding='utf-8') as out:
            out.write(json.dumps(record) + '\n')


class Notifications(dbus.service.Object):
    def __init__(self, bus, recorder, markup, actions):
        super().__init__(bus, PATH)
        self.recorder = recorder
        self.markup = markup
        self.actions = actions
        self.next_id = 0

    @dbus.service.method(NAME, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body'] + (['body-markup'] if self.markup else []) + (['actions'] if self.actions else [])

    @dbus.service.signal(NAME, signature='us')
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method(CONTROL, in_signature='us', out_signature='')
    def Invoke(self, notification_id, action_key):
        self.ActionInvoked(notification_id, action_key)

    @dbus.service.method(NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        # A replacement keeps the id it replaces, as the notification protocol has it.
        if int(replaces_id) == 0:
            self.next_id += 1
        shown = int(replaces_id) or self.next_id
        self.recorder.write({'call': 'Notify', 'app_name': str(app_name), 'replaces_id': int(replaces_id),
                             'icon': str(icon), 'summary': str(summary), 'body': str(body),
                             'actions': plain(actions), 'hints': plain(hints), 'timeout': int(timeout), 'id': shown})
        return shown

    @dbus.service.method(NAME, in_signature='u', out_signature='')
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(NAME, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake-notifications', 'tests', '1.0', '1.2')


def main():
    DBusGMainLoop(set_as_default=True)
    recorder = Recorder(sys.argv[1])
    markup = len(sys.argv) < 3 or sys.argv[2] != 'plain'
    actions = len(sys.argv) >= 3 and sys.argv[2] == 'actions'
    bus = dbus.SessionBus()

    def on_update(app_uri, properties, path=None):
        recorder.write({'call': 'Update', 'path': str(path), 'app_uri': str(app_uri), 'properties': plain(properties)})

    bus.add_signal_receiver(on_update, signal_name='Update', dbus_interface='com.canonical.Unity.LauncherEntry',
                            path_keyword='path')
    name = dbus.service.BusName(NAME, bus)
    service = Notifications(bus, recorder, markup, actions)
    print(os.getpid(), os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, service


if __name__ == '__main__':
    main()
