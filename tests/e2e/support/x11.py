#!/usr/bin/python3
"""X11 helper for the end-to-end tests: finds the program's top-level window, reads its
state and size hints, resizes it and asks it to close, like a window manager would."""
import json
import sys
import time

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest


def find(d, title):
    """The largest top-level window with this title (Qt keeps small helper windows too)."""
    best = None
    for w in d.screen().root.query_tree().children:
        try:
            name = w.get_full_property(d.intern_atom('_NET_WM_NAME'), d.intern_atom('UTF8_STRING'))
            text = name.value.decode() if name else (w.get_wm_name() or '')
        except Exception:
            continue
        if text == title:
            geo = w.get_geometry()
            if best is None or geo.width * geo.height > best[0]:
                best = (geo.width * geo.height, w)
    return best[1] if best else None


def titled(d, title):
    """Every top-level window with this title, mapped or not."""
    found = []
    for w in d.screen().root.query_tree().children:
        try:
            name = w.get_full_property(d.intern_atom('_NET_WM_NAME'), d.intern_atom('UTF8_STRING'))
            text = name.value.decode() if name else (w.get_wm_name() or '')
        except Exception:
            continue
        if text == title:
            found.append(w)
    return found


def info(d, w):
    attrs = w.get_attributes()
    geo = w.get_geometry()
    hints = w.get_wm_normal_hints()
    return {
        'id': w.id,
        'mapped': attrs.map_state == X.IsViewable,
        'width': geo.width,
        'height': geo.height,
        'minWidth': hints.min_width if hints and hints.flags & 16 else None,
        'minHeight': hints.min_height if hints and hints.flags & 16 else None,
    }


def type_chord(d, chord):
    """Presses the keys of a chord such as "ctrl+q" in order and lets them go in reverse."""
    names = {'ctrl': 'Control_L', 'shift': 'Shift_L', 'alt': 'Alt_L'}
    codes = [d.keysym_to_keycode(XK.string_to_keysym(names.get(k, k))) for k in chord.split('+')]
    for code in codes:
        xtest.fake_input(d, X.KeyPress, code)
    for code in reversed(codes):
        xtest.fake_input(d, X.KeyRelease, code)
    d.sync()


def main():
    d = display.Display()
    command = sys.argv[1]
    if command == 'find':
        w = find(d, sys.argv[2])
        print(json.dumps(info(d, w) if w else None))
        return
    if command == 'fake-wm':
        # Claims move support for the window manager that is not there, then reports the first
        # move request a client sends to the root window (or null after the given seconds).
        import select
        root = d.screen().root
        supported = [d.intern_atom(n) for n in ('_NET_WM_MOVERESIZE', '_NET_SUPPORTED')]
        # Such requests go to clients that watch the root's structure (or redirect its children).
        root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        root.change_property(d.intern_atom('_NET_SUPPORTED'), d.intern_atom('ATOM'), 32, supported)
        d.sync()
        print(json.dumps('ready'), flush=True)
        moveresize = d.intern_atom('_NET_WM_MOVERESIZE')
        end = time.time() + float(sys.argv[2])
        while time.time() < end:
            if not d.pending_events():
                select.select([d], [], [], 0.1)
                continue
            event = d.next_event()
            if event.type == X.ClientMessage and event.client_type == moveresize:
                print(json.dumps({'window': event.window.id, 'data': list(event.data[1])}), flush=True)
                return
        print(json.dumps(None), flush=True)
        return
    if command == 'wm-state':
        # Stands in for the window manager's _NET_WM_STATE handling (it claims full screen support,
        # which programs ask before they ask for it): reports each state change a
        # client asks of the root window ({window, action: 0 off / 1 on / 2 toggle, states}) as a
        # line, until the given seconds pass.
        import select
        root = d.screen().root
        supported = [d.intern_atom(n) for n in ('_NET_WM_STATE', '_NET_WM_STATE_FULLSCREEN', '_NET_SUPPORTED')]
        # Such requests go to clients that watch the root's structure (or redirect its children).
        root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        root.change_property(d.intern_atom('_NET_SUPPORTED'), d.intern_atom('ATOM'), 32, supported)
        d.sync()
        print(json.dumps('ready'), flush=True)
        state = d.intern_atom('_NET_WM_STATE')
        end = time.time() + float(sys.argv[2])
        while time.time() < end:
            if not d.pending_events():
                select.select([d], [], [], 0.1)
                continue
            event = d.next_event()
            if event.type == X.ClientMessage and event.client_type == state:
                values = list(event.data[1])
                names = [d.get_atom_name(a) for a in values[1:3] if a]
                print(json.dumps({'window': event.window.id, 'action': values[0], 'states': names}), flush=True)
        return
    if command == 'decoy':
        # Another program's window with this title, as a window manager would leave it (mapped,
        # in the normal state), kept until standard input closes.
        import select
        screen = d.screen()
        w = screen.root.create_window(40, 40, 320, 200, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                      background_pixel=0x336699)
        w.set_wm_name(sys.argv[2])
        w.change_property(d.intern_atom('_NET_WM_NAME'), d.intern_atom('UTF8_STRING'), 8, sys.argv[2].encode())
        wm_state = d.intern_atom('WM_STATE')
        w.change_property(wm_state, wm_state, 32, [1, 0])
        w.map()
        d.sync()
        print(json.dumps(w.id), flush=True)
        while not select.select([sys.stdin], [], [], 1.0)[0]:
            while d.pending_events():
                d.next_event()
        return
    if command == 'popups':
        # The mapped override-redirect windows (menus, tooltips) as {id, x, y, width, height}.
        found = []
        for w in d.screen().root.query_tree().children:
            try:
                attrs = w.get_attributes()
                if attrs.map_state != X.IsViewable or not attrs.override_redirect:
                    continue
                geo = w.get_geometry()
                found.append({'id': w.id, 'x': geo.x, 'y': geo.y, 'width': geo.width, 'height': geo.height})
            except Exception:
                pass
        print(json.dumps(found))
        return
    if command == 'keys':
        # A chord typed where the keyboard goes now (an open menu holds it), focusing nothing.
        type_chord(d, sys.argv[2])
        print(json.dumps(True))
        return
    if command == 'mapped':
        # The ids of the mapped top-level windows with this title.
        ids = []
        for w in titled(d, sys.argv[2]):
            try:
                if w.get_attributes().map_state == X.IsViewable:
                    ids.append(w.id)
            except Exception:
                pass
        print(json.dumps(ids))
        return
    w = d.create_resource_object('window', int(sys.argv[2]))
    if command == 'info':
        print(json.dumps(info(d, w)))
    elif command == 'resize':
        w.configure(width=int(sys.argv[3]), height=int(sys.argv[4]))
        d.sync()
        print(json.dumps(True))
    elif command == 'close':
        protocols = d.intern_atom('WM_PROTOCOLS')
        delete = d.intern_atom('WM_DELETE_WINDOW')
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        d.sync()
        print(json.dumps(True))
    elif command == 'icon':
        # The window's _NET_WM_ICON: each image as [width, height, pixels as 0xAARRGGBB].
        prop = w.get_full_property(d.intern_atom('_NET_WM_ICON'), X.AnyPropertyType, sizehint=1 << 22)
        values = list(prop.value) if prop else []
        images = []
        at = 0
        while at + 2 <= len(values):
            width, height = values[at], values[at + 1]
            images.append([width, height, [v & 0xFFFFFFFF for v in values[at + 2:at + 2 + width * height]]])
            at += 2 + width * height
        print(json.dumps(images))
    elif command == 'pixel':
        # The colour at (x, y) inside the window, as [red, green, blue].
        image = w.get_image(int(sys.argv[3]), int(sys.argv[4]), 1, 1, X.ZPixmap, 0xFFFFFFFF)
        blue, green, red = image.data[0], image.data[1], image.data[2]
        print(json.dumps([red, green, blue]))
    elif command == 'pixels':
        # The colours at several points inside the window: "x,y" arguments, [[r, g, b], ...].
        found = []
        for point in sys.argv[3:]:
            x, y = (int(v) for v in point.split(','))
            data = w.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
            found.append([data[2], data[1], data[0]])
        print(json.dumps(found))
    elif command in ('press', 'release'):
        # The left button pressed (and held) at (x, y) inside the window, or let go.
        if command == 'press':
            origin = w.translate_coords(d.screen().root, 0, 0)
            xtest.fake_input(d, X.MotionNotify, x=int(sys.argv[3]) - origin.x, y=int(sys.argv[4]) - origin.y)
        xtest.fake_input(d, X.ButtonPress if command == 'press' else X.ButtonRelease, 1)
        d.sync()
        print(json.dumps(True))
    elif command in ('click', 'right-click'):
        # A left (or right) click at (x, y) inside the window, through the XTEST extension.
        button = 1 if command == 'click' else 3
        origin = w.translate_coords(d.screen().root, 0, 0)
        xtest.fake_input(d, X.MotionNotify, x=int(sys.argv[3]) - origin.x, y=int(sys.argv[4]) - origin.y)
        xtest.fake_input(d, X.ButtonPress, button)
        xtest.fake_input(d, X.ButtonRelease, button)
        d.sync()
        print(json.dumps(True))
    elif command == 'key':
        # Focus the window and type a chord such as "ctrl+q" through the XTEST extension, once
        # the X server says the window has the keyboard.
        for _ in range(100):
            w.set_input_focus(X.RevertToParent, X.CurrentTime)
            d.sync()
            if d.get_input_focus().focus.id == w.id:
                break
            time.sleep(0.05)
        else:
            raise SystemExit('the window does not take the keyboard')
        type_chord(d, sys.argv[3])
        print(json.dumps(True))
    else:
        raise SystemExit('unknown command ' + command)


if __name__ == '__main__':
    main()
