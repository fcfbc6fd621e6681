"""The desktop application's tray on a session bus of the test's own, with
sni_watcher as the tray host: the tooltip and picture follow the host from
connecting (dimmed) to registered with its control code (normal), and the
menu's Quit ends the program with 0 and its pages' data folders gone.
Without a tray host on the bus, and again with no bus at all, it says so,
shows its host window, and closing that window ends it with 0.

The relay is started once for its address and certificate and stopped, so
that the program is seen connecting before the relay comes back."""
import ctypes
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from processes import Failed, TrayWatcher, host_folder, start_relay, start_session_bus, start_xvfb, stop, wait_for

PROGRAM, RELAY, WATCHER = sys.argv[1:4]


def desktop_env(display, work, bus=None):
    env = {**os.environ, "DISPLAY": display, "XDG_DATA_HOME": os.path.join(work, "data"), "QUILLET_LOG": "info",
           "NO_COLOR": "1", "NO_AT_BRIDGE": "1"}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env


def start_desktop(work, address, fingerprint, env, procs):
    program, _ = host_folder(PROGRAM, work, address, fingerprint)
    log = os.path.join(work, "desktop.log")
    desktop = subprocess.Popen([program], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
    procs.append(desktop)
    return desktop, log


def ended(proc, what, limit=15):
    try:
        status = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        raise Failed(f"still running {limit} s after {what}")
    if status != 0:
        raise Failed(f"exit status {status} after {what}")


def webview_folders():
    return glob.glob(os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet", "quillet-webview-*"))


def window_id(display, title, limit=60.0):
    env = dict(os.environ, DISPLAY=display)
    until = time.monotonic() + limit
    while time.monotonic() < until:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                               capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.split():
            return int(found.stdout.split()[0])
        time.sleep(0.1)
    raise Failed(f"no window {title!r} within {limit} s")


def close_window(display, window):
    """Asks the window to close as a window manager's close button does."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    d = x.XOpenDisplay(display.encode())
    if not d:
        raise Failed(f"can't open {display}")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
    x.XFlush(d)
    x.XCloseDisplay(d)


def with_tray(work, display):
    procs = []
    try:
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        stop(relay)
        bus = start_session_bus(procs)
        watcher = TrayWatcher(WATCHER, bus, procs)
        desktop, log = start_desktop(work, address, fingerprint, desktop_env(display, work, bus), procs)
        watcher.expect(lambda s: "registered" in s, "registration")

        def connecting(s):
            icon = s.get("icon", {})
            return (s.get("tooltip", {}).get("title") == "SorvelDesk · Connecting to server…" and
                    icon.get("width") == 64 and icon.get("grey") and icon.get("max_alpha", 255) <= 216)
        watcher.expect(connecting, "the connecting tooltip and the dimmed picture")

        start_relay(RELAY, work, address, procs)
        code = wait_for(log, r"host connected to the server code=(\d+)", limit=60).group(1)
        shown = f"Control code {int(code):06d}"
        shown = shown[:-3] + " " + shown[-3:]

        def registered(s):
            tip, icon = s.get("tooltip", {}), s.get("icon", {})
            return (tip.get("title") == "SorvelDesk · Host" and tip.get("text") == shown and
                    icon.get("grey") is False and icon.get("max_alpha") == 255)
        watcher.expect(registered, f"the tooltip with {shown!r} and the normal picture", limit=60)
        if not webview_folders():
            raise Failed("no data folder for the host window")
        # The page writes its storage once it has loaded; a quit while it
        # still loads can see that write land after the folder's removal.
        until = time.monotonic() + 15
        while not glob.glob(os.path.join(webview_folders()[0], "storage")) and time.monotonic() < until:
            time.sleep(0.1)

        watcher.click("Quit")
        ended(desktop, "Quit")
        if webview_folders():
            raise Failed("a data folder outlived the program")
    finally:
        for p in reversed(procs):
            stop(p)


def without_tray(work, display, bus, line):
    procs = []
    try:
        env = desktop_env(display, work, bus(procs) if bus else None)
        desktop, log = start_desktop(work, "127.0.0.1:9", "0" * 64, env, procs)
        wait_for(log, re.escape(line), limit=60)
        wait_for(log, "closing the host window quits", limit=60)
        close_window(display, window_id(display, "SorvelDesk"))
        ended(desktop, "the host window closed")
    finally:
        for p in reversed(procs):
            stop(p)


def main():
    work = tempfile.mkdtemp(prefix="quillet-tray-")
    procs = []
    try:
        display = start_xvfb(procs)
        for name in ("tray", "no-watcher", "no-bus"):
            os.mkdir(os.path.join(work, name))
        with_tray(os.path.join(work, "tray"), display)
        without_tray(os.path.join(work, "no-watcher"), display, start_session_bus,
                     "no tray: no StatusNotifierWatcher")
        without_tray(os.path.join(work, "no-bus"), display, None, "no tray: no session bus")
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        for name in ("tray", "no-watcher", "no-bus"):
            for log in ("desktop.log", "relay.log"):
                path = os.path.join(work, name, log)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print(f"--- {name}/{log}\n{f.read()[-6000:]}")
        return 1
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
