"""The host's displays reach a controller that decodes them: quillet-xpattern
runs an Xvfb with two 1920 x 1080 monitors and draws known pictures on them,
`quillet --agent` runs on that display, and quillet-connect shows both
displays through quillet-relay, decoding each stream.

Checks: the Hello lists both displays in order and offers H.264 alone; each
stream's `encoder` event names OpenH264 at 1920 x 1080, though the controller
asked for H.265; both streams decode without an error and keep
coming past 100 frames (so the acknowledgements reach the host's send
window); each stream's snapshot shows below the changing band the still
picture drawn on its monitor (PSNR of at least 35 dB); Ctrl-C ends both sides.
"""
import math
import os
import sys

from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, start_agent,
                       start_relay, start_xpattern, wait_for)

PROGRAM, RELAY, CONNECT, XPATTERN = sys.argv[1:5]
PAIRING = "314159"
WIDTH, HEIGHT = 1920, 1080
# quillet-xpattern's band: the top eighth; a macroblock row more is left out,
# where the coding of the band's edge reaches.
STILL_FROM = HEIGHT // 8 + 16
FRAMES = 100


def read_ppm(path):
    with open(path, "rb") as f:
        magic, size, depth, pixels = f.read().split(b"\n", 3)
    width, height = map(int, size.split())
    if magic != b"P6" or depth != b"255" or len(pixels) != width * height * 3:
        raise Failed(f"{path} is not a whole {width}x{height} PPM")
    return width, height, pixels


def psnr_below(a, b, width, from_row):
    """PSNR in dB over every second row from `from_row` of two RGB pictures."""
    total, n = 0, 0
    row = width * 3
    for y in range(from_row, len(a) // row, 2):
        for p, q in zip(a[y * row:(y + 1) * row], b[y * row:(y + 1) * row]):
            total += (p - q) * (p - q)
        n += row
    return 99.0 if total == 0 else 10 * math.log10(255 * 255 / (total / n))


def main():
    def body(work, procs):
        frames_dir = os.path.join(work, "frames")
        display = start_xpattern(XPATTERN, procs, "--monitors", "2", "--size", f"{WIDTH}x{HEIGHT}", "--fps", "30",
                                 "--stills", work)

        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display)
        code = host_code(agent_log)

        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--decode", "--view", "0,1", "--codec", "h265", "--snapshot", frames_dir],
                       open(os.path.join(work, "connect.log"), "w"))
        procs.append(c.proc)
        outcome = c.connected()

        hello = c.event("hello")
        geometry = [(d["index"], d["x"], d["y"], d["width"], d["height"], d["primary"]) for d in hello["displays"]]
        if geometry != [(0, 0, 0, WIDTH, HEIGHT, True), (1, WIDTH, 0, WIDTH, HEIGHT, False)]:
            raise Failed(f"the Hello's displays: {hello['displays']}")
        if hello["shown"] != [0, 1]:
            raise Failed(f"the Hello shows {hello['shown']}, not [0, 1]")
        # Without a hardware encoder or software ones asked for, the H.265 the
        # controller wants isn't offered, and the streams are H.264.
        if hello["codecs"] != ["h264"]:
            raise Failed(f"the Hello offers {hello['codecs']}")

        for stream in (0, 1):
            encoder = c.wait(lambda k, v: k == "event" and v["type"] == "encoder" and v["stream"] == stream,
                             f"encoder event of stream {stream}")
            if (encoder["codec"], encoder["name"], encoder["width"], encoder["height"]) != \
                    ("h264", "OpenH264", WIDTH, HEIGHT):
                raise Failed(f"stream {stream}'s encoder: {encoder}")

        for stream in (0, 1):
            c.wait(lambda k, v: k == "stream" and v["stream"] == stream and v["frames"] > FRAMES,
                   f"more than {FRAMES} frames of stream {stream}", limit=60)
        with c.cond:
            # Frames that come before a stream's first keyframe (a path switch can
            # overtake it) are only dropped, with a keyframe asked for; so are
            # those a decoder that fell behind under load can't take ("behind").
            errors = [v for k, v in c.lines if k == "stream" and v["errors"]]
        if errors:
            raise Failed(f"decoding errors: {errors}")

        for stream in (0, 1):
            w, h, shown = read_ppm(os.path.join(frames_dir, f"stream-{stream}.ppm"))
            _, _, drawn = read_ppm(os.path.join(work, f"still-{stream}.ppm"))
            if (w, h) != (WIDTH, HEIGHT):
                raise Failed(f"stream {stream}'s snapshot is {w}x{h}")
            psnr = psnr_below(shown, drawn, w, STILL_FROM)
            if psnr < 35:
                raise Failed(f"stream {stream}'s snapshot is not its monitor's still picture: {psnr:.1f} dB")

        offset = os.path.getsize(agent_log)
        c.interrupt()
        wait_for(agent_log, r"session ended session_id=", offset)
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-video-", body)


if __name__ == "__main__":
    sys.exit(main())
