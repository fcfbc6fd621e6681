"""scripts/run's view of quillet-connect: each line it prints is kept whole in
the log named by the argument and shown here in short."""
import json
import signal
import sys


def short(kind, v, text):
    if kind == "connected":
        return (f"controller connected: safety code {v['safety']} "
                "(compare it with the host's \"end-to-end session established\" line)")
    if kind == "failed":
        return f"the controller could not connect: {text}"
    if kind == "stream":
        return (f"  stream {v['stream']}: {v['frames']} frames, {v['fps']:.1f} fps, {v['kbps']:.0f} kbit/s, "
                f"{v['width']}x{v['height']}, {v['keyframes']} keyframes, {v['errors']} errors")
    if kind == "audio":
        level = f", {v['rmsDbfs']:.1f} dBFS RMS, peak {v['peak']:.2f}" if v["rmsDbfs"] is not None else ", silence"
        tone = f", {v['frequency']:.0f} Hz" if v["frequency"] is not None else ""
        return (f"  audio: {v['packets']} packets, {v['kbps']:.0f} kbit/s, {v['starts']} starts, "
                f"{v['lost']} lost{level}{tone}")
    if kind == "listing":
        name = "/".join(v["path"]) + "/"
        if "error" in v:
            return f"the host offers files (clip {v['clip']}): {name} couldn't be listed: {v['error']}"
        return (f"the host offers files (clip {v['clip']}): {name} \u2014 {v['entries']:,} entries listed in "
                f"{v['ms'] / 1000:.1f} s")
    if kind != "event":
        return None
    t = v.get("type")
    if t == "hello":
        lines = [f"host says hello: {v['hostname']} ({v['os']}), {len(v['displays'])} displays, "
                 f"showing {v['shown']}"]
        for d in v["displays"]:
            lines.append(f"  display {d['index']} {d['name']}: {d['width']}x{d['height']} at {d['x']},{d['y']}"
                         + (" (primary)" if d["primary"] else ""))
        return "\n".join(lines)
    if t == "displays":
        lines = [f"the host's displays changed: {len(v['displays'])} displays, showing {v['shown']}"]
        for d in v["displays"]:
            lines.append(f"  display {d['index']} {d['name']}: {d['width']}x{d['height']} at {d['x']},{d['y']}"
                         + (" (primary)" if d["primary"] else ""))
        return "\n".join(lines)
    if t == "privacy":
        detail = f": {v['detail']}" if v.get("detail") else ""
        return f"privacy mode on the host: {v['state']}{detail}"
    if t == "encoder":
        kind_of = ", hardware" if v["hardware"] else ""
        return f"encoder of stream {v['stream']}: {v['name']} ({v['codec']}{kind_of}) at {v['width']}x{v['height']}"
    if t == "stats":
        rtt = f", round trip {v['rttMs']:.1f} ms" if v.get("rttMs") is not None else ""
        return f"stats: {v['fps']:.1f} fps, {v['kbps']:.0f} kbit/s, {v['frames']} frames{rtt}"
    if t == "notice":
        n = v["notice"]
        detail = f": {n['detail']}" if n.get("detail") else ""
        return f"notice from the host: {n['kind']}{detail}"
    if t == "clipboard":
        return f"clipboard from the host: {json.dumps(v['text'], ensure_ascii=False)}"
    if t == "closed":
        return f"the session ended: {text}"
    return None


def main():
    # Ctrl-C reaches the whole process group: keep reading until the
    # controller has printed its last lines and closed its output.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    with open(sys.argv[1], "a", encoding="utf-8") as log:
        for line in sys.stdin:
            log.write(line)
            log.flush()
            kind, _, text = line.strip().partition(" ")
            try:
                shown = short(kind, json.loads(text) if text else {}, text)
            except (ValueError, KeyError, TypeError):
                continue
            if shown:
                print(shown, flush=True)


if __name__ == "__main__":
    main()
