// English texts. Keys are "group.name"; "{name}" is a parameter.
import { newer, plural } from "./types";
import type { Entry } from "./types";

export const en = {
  // app
  "app.title": "Quillet Console",

  // common
  "common.connecting": "Connecting…",
  "common.disconnected": "Disconnected",
  "common.disconnect": "Disconnect",
  "common.reconnecting": "Reconnecting…",
  "common.waiting": "Waiting for it to come back",
  "common.thisComputer": "This computer",

  // tabs
  "tabs.new": "New connection",
  "tabs.newTip": "New connection (Ctrl+T)",
  "tabs.grid": "Multi-screen overview",
  "tabs.closeSession": "Disconnect (Ctrl+W)",
  "tabs.closeDraft": "Close (Ctrl+W)",

  // window
  "window.minimize": "Minimize",
  "window.maximize": "Maximize",
  "window.restore": "Restore down",
  "window.close": "Close console",

  // server
  "server.title": "Relay server",
  "server.connected": "Connected to the relay server",
  "server.connecting": "Connecting to the relay server…",
  "server.disconnected": "Not connected to the relay server",
  "server.short.connected": "Online",
  "server.short.connecting": "Connecting",
  "server.short.offline": "Offline",
  "server.hint":
    "Quillet finds remote computers and sets up connections through this server. When the two computers can reach each other directly, the screen doesn't pass through it",
  "server.address": "Server address",
  "server.retrying": "Retrying automatically…",
  "server.retryLater": "Will retry automatically",
  "server.unpinned": "Trust on first use",
  "server.unpinnedHint":
    "No certificate fingerprint configured: the server's certificate was remembered on the first connection, and a different one is refused.",

  // menu
  "menu.title": "Settings",
  "menu.version": "v{version} · Controller mode",
  "menu.name": "This computer",
  "menu.language": "Language",
  "menu.config": "Config file",
  "menu.configHint": "Settings and My devices are saved in this file",
  "menu.copy": "Copy",
  "menu.copied": "Copied",
  "menu.toHost": "Switch to host",
  "menu.toHostHint": "Close the console and let others control this computer",
  "menu.shortcuts": "Keyboard shortcuts",
  "menu.shortcutsHint": "Available when you're not controlling a remote computer",

  // shortcut
  "shortcut.newTab": "New connection",
  "shortcut.closeTab": "Close the current tab",
  "shortcut.nextTab": "Next / previous tab",
  "shortcut.reopen": "Reopen the last closed connection",
  "shortcut.nthTab": "Go to tab 1–9",

  // update
  "update.title": "Updates",
  "update.badge": "Update available: v{version}",
  "update.idle": "Not checked yet",
  "update.checking": "Checking for updates…",
  "update.upToDate": "Quillet is up to date",
  "update.available": "v{version} is available",
  "update.downloading": "Downloading v{version}… {pct}%",
  "update.installing": "Installing v{version}, Quillet reopens when it's done…",
  "update.failedCheck": "Couldn't check for updates: {reason}",
  "update.failedInstall": "Couldn't update to v{version}: {reason}",
  "update.prereleaseBadge": "Pre-release",
  "update.check": "Check now",
  "update.install": "Update",
  "update.download": "Download",
  "update.retry": "Retry",
  "update.notes": "What's new",
  "update.restartHint": "Quillet restarts to update, which ends the remote connections in progress",
  "update.manualHint":
    "This copy of Quillet can't update itself (it wasn't installed with the installer); download the new version from the release page",
  "update.channel": "Channel",
  "update.channel.stable": "Stable",
  "update.channel.prerelease": "Pre-release",
  "update.channelHint.stable": "Tested releases only",
  "update.channelHint.prerelease": "Get new versions earlier; they may have rough edges",
  "update.auto": "Check automatically",
  "update.autoHint":
    "After starting and every 6 hours. A new version is only announced; it's downloaded and installed when you click Update",
  "update.problem.network": "can't reach GitHub ({detail})",
  "update.problem.corrupted": "the download failed verification and wasn't installed",
  "update.problem.declined": "permission wasn't granted (needs administrator rights)",
  "update.problem.noPermission":
    "no permission to replace Quillet; update from an administrator account or download it from the release page",
  "update.problem.install": "installation failed ({detail})",

  // confirm
  "confirm.close.title": "Close the console?",
  "confirm.close.body": (p) =>
    `${p.n} remote ${plural(p.n, "connection", "connections")} will be disconnected, and this computer goes back to host mode.`,
  "confirm.close.ok": "Disconnect and close",
  "confirm.toHost.title": "Switch to host?",
  "confirm.toHost.body": (p) =>
    `${p.n} remote ${plural(p.n, "connection", "connections")} will be disconnected and the console will close.`,
  "confirm.toHost.ok": "Disconnect and switch",
  "confirm.cancel": "Cancel",

  // connect
  "connect.title": "Connect to a remote computer",
  "connect.hint": "Enter the 6-digit control code shown on the remote computer",
  "connect.prefer": "Preferred codec: {codec}",
  "connect.busy": "Connecting…",
  "connect.waitServer": "Waiting for the server…",
  "connect.go": "Connect",
  "connect.code": "Digit {n}",
  "connect.quality": "Quality",
  "connect.clear": "Clear",
  "connect.pairing": "Pairing code",
  "connect.pairingHint": "Only needed the first time: the pairing code shown on the remote device",
  "connect.customQuality": "Custom",

  // devices
  "devices.title": "My devices",
  "devices.hint": "Computers you connected to are remembered here",
  "devices.hintWeb": "Devices aren't remembered here",
  "devices.empty": "No devices yet. Computers you connect to show up here",
  "devices.search": "Search devices",
  "devices.noMatch": "No device matches",
  "devices.rename": "Rename",
  "devices.forget": "Forget",
  "devices.removed": "Removed {name}",
  "devices.undo": "Undo",
  "devices.open": "Connected",
  "devices.known": "Saved device: {name}",

  // preset
  "preset.saver": "Data saver",
  "preset.saver.desc": "720p, 30 fps, low bit rate: for slow or metered networks",
  "preset.balanced": "Balanced",
  "preset.balanced.desc": "1080p, 60 fps: clear and smooth on most networks",
  "preset.smooth": "Smooth",
  "preset.smooth.desc": "1080p, 120 fps: for fast motion and games",
  "preset.hd": "HD",
  "preset.hd.desc": "1440p, 60 fps, high bit rate: sharp text and pictures",
  "preset.native": "Native",
  "preset.native.desc": "Full resolution, 60 fps, highest bit rate: for fast networks",

  // codec
  "codec.hint.h264": "H.264: decoded everywhere, the safe choice",
  "codec.hint.h265": "H.265: sharper at the same bit rate, needs hardware support",
  "codec.hint.av1": "AV1: the most efficient, needs a recent graphics card on both sides",

  // grid
  "grid.summary": (p) => `${p.n} ${plural(p.n, "device", "devices")} · Click a screen to take control`,
  "grid.add": "Add a connection",
  "grid.open": "Take control",

  // quality
  "quality.title": "Quality",
  "quality.preset": "Preset",
  "quality.custom": "Custom",
  "quality.resolution": "Resolution",
  "quality.native": "Native",
  "quality.local": "This computer",
  "quality.enhance": "Picture enhancement",
  "quality.enhance.off": "Off",
  "quality.enhance.low": "Low",
  "quality.enhance.medium": "Medium",
  "quality.enhance.high": "High",
  "quality.enhance.hint": "Sharpens a picture that is shown larger than it was sent, on this computer's graphics card",
  "quality.fps": "Frame rate",
  "quality.bitrate": "Bit rate",
  "quality.idleHint": "a still screen uses almost nothing",
  "quality.codec": "Codec",
  "quality.noDecoder": "This computer can't decode it",
  "quality.noEncoder": "The remote computer can't encode it",
  "quality.adaptive": "Adapt to the network",
  "quality.adaptiveHint": "Lowers the bit rate when the network can't keep up, and raises it again when it can",
  "quality.encoder": "Encoder: {name} ({kind}, {size})",
  "quality.hardware": "hardware",
  "quality.software": "software",

  // session
  "session.hwEncoding": "Hardware encoding",
  "session.swEncoding": "Software encoding",
  "session.syncTitle": "Video is held back to match the sound",
  "session.sync": "Sync {ms} ms",
  "session.direct": "Direct",
  "session.relayed": "Relayed",
  "session.pathTitle": "Direct: the two computers talk to each other. Relayed: through the relay server",
  "session.switchSession": "Switch session",
  "session.switchDisplay": "Switch display",
  "session.display": "Display {n}",
  "session.primary": "(primary)",
  "session.allDisplays": "All displays",
  "session.showAll": "Show all displays",
  "session.showAllHint": "Side by side, as they are arranged on the remote computer",
  "session.showAllLimit": "The remote computer sends at most {n} displays at once",
  "session.popOut": "Open in its own window",
  "session.popIn": "Back into the console",
  "session.inWindow": "In its own window",
  "session.popOutHint": "A display in its own window can go to another monitor",
  "session.popOutFailed": "Couldn't open a window for this display",
  "session.popoutClosedHint": "The display's window was closed; it's shown here again",
  "session.quality": "Quality",
  "session.shortcuts": "Keys",
  "session.swapCtrlCommand": "Swap Ctrl and Command",
  "session.clipboard": "Clipboard",
  "session.clipSync": "Share the clipboard",
  "session.clipSyncHint": "Text you copy on either computer can be pasted on the other",
  "session.clipType": "Type the clipboard",
  "session.clipTypeHint": "Types this computer's clipboard text on the remote computer, for places where pasting doesn't work",
  "session.clipFilesHint": "Files copied on the remote computer can be downloaded here",
  "session.remoteFiles": (p) =>
    `The remote computer copied ${p.n} ${plural(p.n, "item", "items")}: ${String(p.names ?? "")}`,
  "session.download": "Download",
  "session.downloading": "Downloading… {pct}%",
  "session.filesOffered": "Files offered to the remote computer",
  "session.dropFiles": "Drop files to copy them to the remote computer",
  "session.sound": "Sound",
  "session.soundMuted": "Sound off",
  "session.playSound": "Play the remote sound",
  "session.avSync": "Sync sound and picture",
  "session.avSyncHint": "Holds back whichever arrives first, so lips match voices",
  "session.mic": "Microphone",
  "session.micOn": "Microphone on",
  "session.privacy": "Privacy screen",
  "session.privacyOn": "Privacy screen on",
  "session.mouse": "Mouse: {mode}",
  "session.mouseLocked": "The mouse is locked to the picture. Press Esc to release it",
  "session.clickToLock": "Click the picture to lock the mouse",
  "session.fullscreen": "Full screen",
  "session.exitFullscreen": "Exit full screen",
  "session.disconnect": "Disconnect",
  "session.reconnectFailed": "Couldn't reconnect",
  "session.lost": "Connection lost",
  "session.ended": "The session ended",
  "session.reconnect": "Reconnect",
  "session.pairAndReconnect": "Pair and reconnect",
  "session.safety": "Safety code {code}",
  "session.safetyHint": "The same code shows on the remote computer when nobody is in between",
  "session.close": "Close",
  "session.reconnecting": "Reconnecting…",
  "session.connecting": "Connecting…",
  "session.waiting": "Waiting for the remote computer to come back",
  "session.waitingHint": "It reconnects by itself as soon as the remote computer is online again",
  "session.attempt": "Attempt {n}",
  "session.noClipboard": "No text on the clipboard",
  "session.typed": (p) => `Typed ${p.n} ${plural(p.n, "character", "characters")}`,

  // mouse
  "mouse.title": "Mouse mode",
  "mouse.auto": "Automatic",
  "mouse.auto.hint": "Desktop mode, switching to game mode while a remote app hides the pointer",
  "mouse.desktop": "Desktop",
  "mouse.desktop.hint": "The pointer moves to where you point, as on your own screen",
  "mouse.game": "Game",
  "mouse.game.hint": "The mouse is locked to the picture and sends its movements, for games that turn the view",
  "mouse.localCursor": "Show the pointer on this computer",
  "mouse.localCursor.hint": "Draws the remote pointer here at once, without waiting for the picture",
  "mouse.localCursor.game": "Not used in game mode",
  "mouse.footer": "Ctrl+Alt+Shift+M switches the mode",

  // scale
  "scale.title": "Scale",
  "scale.fit": "Fit to window",
  "scale.native": "Actual size",
  "scale.zoomPercent": "Zoom {n}%",
  "scale.zoomScrollbar": "A zoomed picture scrolls with scroll bars",
  "scale.scrollStyle": "Scrolling",

  // scroll
  "scroll.auto": "Automatic",
  "scroll.bar": "Scroll bars",
  "scroll.edge": "Move to the edge",

  // action
  "action.back": "Back",
  "action.home": "Home",
  "action.recents": "Recent apps",
  "action.notifications": "Notifications",
  "action.quickSettings": "Quick settings",
  "action.screenshot": "Screenshot",
  "action.lockScreen": "Lock screen",
  "action.powerMenu": "Power menu",
  "action.volumeUp": "Volume up",
  "action.volumeDown": "Volume down",

  // audio
  "audio.muted": "Sound is off",
  "audio.jitter": "Buffer {ms} ms",
  "audio.remote": "The remote computer's sound",

  // sync
  "sync.needSound": "Needs the sound on",
  "sync.waiting": "Measuring…",
  "sync.audioLate": "Sound is {ms} ms behind the picture",
  "sync.videoLate": "The picture is {ms} ms behind the sound",
  "sync.wasAudioLate": "sound was {ms} ms behind",
  "sync.wasVideoLate": "picture was {ms} ms behind",
  "sync.audioDelayed": "Sound held back {ms} ms ({before})",
  "sync.videoDelayed": "Picture held back {ms} ms ({before})",

  // mic
  "mic.send": "Send my microphone",
  "mic.ready": "Plays through {device}",
  "mic.live": "Live through {device}",
  "mic.macPermission": "The remote Mac must allow microphone access",
  "mic.noDevice": "The remote computer has no microphone device",
  "mic.steamMissing": "The remote computer lacks the Steam Streaming Microphone",
  "mic.preparing": "Preparing the remote microphone…",
  "mic.preparingSteam": "Installing the Steam Streaming Microphone on the remote computer…",
  "mic.setupFailed": "Couldn't set up the remote microphone: {detail}",
  "mic.busy": "Another session uses the remote microphone",
  "mic.failed": "{device} failed: {detail}",
  "mic.local.unsupported": "This computer can't encode microphone sound",
  "mic.local.denied": "Microphone access was denied",
  "mic.local.noDevice": "This computer has no microphone",
  "mic.local.failed": "The microphone couldn't start",

  // privacy
  "privacy.toggle": "Privacy screen",
  "privacy.off": "Blanks the remote screen and blocks its keyboard and mouse while you work",
  "privacy.starting": "Turning on…",
  "privacy.on": "The remote screen is blank and its input blocked",
  "privacy.failed": "Privacy screen failed: {detail}",
  "privacy.unavailable": "The remote computer doesn't support a privacy screen",
  "privacy.notAllowed": "The remote computer doesn't allow a privacy screen",
  "privacy.note": "It ends with the session",
  "privacy.offMac": "Dims the remote Mac's screen while you work",
  "privacy.startingMac": "Dimming the remote Mac's screen…",
  "privacy.unavailableMac": "This Mac can't dim its screen for remote control",

  // combo
  "combo.winStart": "Start",
  "combo.altTab": "Alt+Tab",
  "combo.winD": "Win+D (show desktop)",
  "combo.winE": "Win+E (file explorer)",
  "combo.winR": "Win+R (run)",
  "combo.taskManager": "Task manager",
  "combo.altF4": "Alt+F4",
  "combo.printScreen": "Print Screen",
  "combo.super": "Super",
  "combo.superD": "Super+D (show desktop)",
  "combo.terminal": "Ctrl+Alt+T (terminal)",
  "combo.altF2": "Alt+F2 (run)",
  "combo.superL": "Super+L (lock)",
  "combo.cmdTab": "⌘Tab",
  "combo.spotlight": "⌘Space (Spotlight)",
  "combo.missionControl": "Mission Control",
  "combo.forceQuit": "Force quit",
  "combo.cmdQ": "⌘Q",
  "combo.lockMac": "Lock screen",
  "combo.screenshotMac": "Screenshot",

  // notice
  "notice.noDisplays": "The remote computer has no display to capture",
  "notice.wayland":
    "The remote computer runs a Wayland desktop: only X11 (XWayland) apps can be captured and controlled. Switch to an X11 (Xorg) session on its login screen",
  "notice.captureFailed": "Screen capture failed on the remote computer, retrying: {detail}",
  "notice.audioFailed": "The remote computer can't capture sound, retrying: {detail}",
  "notice.missingPermissions": (p) =>
    p.screen && p.input
      ? "The remote Mac hasn't allowed Quillet Screen & System Audio Recording and Accessibility, so there's no picture or sound and it can't be controlled. Someone at that Mac needs to allow both in System Settings → Privacy & Security, then reopen Quillet"
      : p.input && !p.screen
        ? "The remote Mac hasn't allowed Quillet Accessibility, so its keyboard and mouse can't be controlled. Someone at that Mac needs to allow Quillet in System Settings → Privacy & Security → Accessibility"
        : "The remote Mac hasn't allowed Quillet Screen & System Audio Recording, so there's no picture or sound. Someone at that Mac needs to allow Quillet in System Settings → Privacy & Security → Screen & System Audio Recording, then reopen Quillet",
  "notice.awdl":
    "The remote Mac is on Wi-Fi, and AirDrop, AirPlay and similar features keep borrowing its wireless card, so the picture may stutter now and then. Plug it into Ethernet, or turn on “Pause AirDrop during remote control” in Quillet's menu bar menu on that Mac",
  "notice.windowsToGo":
    "The remote computer's Windows is marked as Windows To Go, so Windows won't let apps use the graphics card to encode: the picture is software-encoded, with a low frame rate and high CPU use. If it doesn't boot from a USB drive (setup tools and cloned systems often leave this mark), set PortableOperatingSystem under HKLM\\SYSTEM\\CurrentControlSet\\Control to 0 in that computer's registry, then restart it",
  "notice.h264Undecodable": "This computer can't decode the H.264 video",
  "notice.codecFallback": "This computer can't decode {codec} video. Switched to {to}",
  "notice.noOpus": "This computer can't decode Opus, so remote sound can't be played",
  "notice.iosViewOnly": "The remote is an iPhone / iPad: iOS doesn't let other apps control it, so you can only watch",
  "notice.androidNoInput":
    "Remote control (Quillet's accessibility service) is off on the remote phone, so you can watch but not control it. The phone's owner can turn it on in Quillet → Share screen",
  "notice.fileError": "Couldn't transfer “{name}”: {reason}",
  "notice.filesUnsupported": "The remote Quillet is too old to transfer files through the clipboard",

  // fileError
  "fileError.notFound": "it's gone (deleted or renamed)",
  "fileError.denied": "permission denied",
  "fileError.changed": "it changed after it was copied, copy it again",
  "fileError.io": "a read error",
  "fileError.tooLarge":
    "it's more than the relay server allows at once (everything goes through it when the two devices have no direct connection)",
  "fileError.expired": "the clipboard has changed since, copy it again",
  "fileError.invalid": "invalid request",
  "fileError.busy": "too many transfers at once, try again shortly",
  "fileError.tooMany": "the folder has too many items",
  "fileError.closed": "the connection was lost",

  // problem
  "problem.serverUnreachable": "Can't connect to the server: {detail}",
  "problem.certMismatch":
    "The server certificate doesn't match the pinned fingerprint (or the one remembered on the first connection). Someone may be intercepting the connection. If the server really got a new certificate, update the fingerprint or forget the remembered one (server_fp / [server_trust] in config.toml; QUILLET_SERVER_FP / server-trust.txt for the web console)",
  "problem.incompatible": (p) =>
    newer(p.server, p.client)
      ? "Incompatible with the server: the server is newer, please update Quillet"
      : "Incompatible with the server: the server is older, please update the server",
  "problem.serverLost": "Lost connection to the server: {detail}",
  "problem.notConnected": "Not connected to the server yet, please try again shortly",
  "problem.invalidCode": "The control code must be 6 digits",
  "problem.codeNotFound": "Control code not found, or the remote computer is offline",
  "problem.rateLimited": "Too many attempts, please try again later",
  "problem.hostBusy": "The remote computer has reached its session limit",
  "problem.serverTimeout": "The server didn't respond in time",
  "problem.hostOffline": "The remote computer is offline",
  "problem.hostKeyChanged":
    "The remote device's identity differs from the last connection: it may have reinstalled Quillet, or someone may be impersonating it. Once you've confirmed it was reinstalled, enter its current pairing code to pair again",
  "problem.pairingRequired":
    "First connection to this device: enter its pairing code, shown on that device (in the Quillet tray menu on a computer, under Share screen in Quillet on a phone)",
  "problem.pairingFailed": "Wrong pairing code, check the one shown on the remote device",
  "problem.pairingUnavailable":
    "The remote device paused pairing (too many wrong codes): ask its user to pick a new pairing code",
  "problem.peerIncompatible": (p) =>
    newer(p.peer, p.ours)
      ? "Incompatible with the remote computer: it's newer, please update Quillet on this computer"
      : "Incompatible with the remote computer: it's older, ask its user to update Quillet",
  "problem.hostEnded": "The remote computer ended the session",
  "problem.hostUnresponsive": "The remote computer stopped responding",
  "problem.kicked": "The remote user disconnected you",
  "problem.codeChanged": "The remote user changed the control code",
  "problem.sessionEnded": "Session ended",
  "problem.noSession": "Session not found",
  "problem.noClipboardText": "No text on the local clipboard",
  "problem.failed": "Error: {detail}",
  "problem.consoleLost": "Lost connection to the Quillet controller service",
} satisfies Record<string, Entry>;

export type TextKey = keyof typeof en;
