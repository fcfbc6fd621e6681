"""The host's sound reaches its controllers: a PulseAudio daemon of the
test's own, quillet-relay, `quillet --agent` without a display and
`quillet-connect --audio`, all as processes on loopback.

A 1 kHz tone at -6 dBFS arrives as 1 kHz at about -9 dBFS RMS; once it stops,
packets stop; the next tone starts with a flagged packet; a second controller
hears it too; with the sound server gone both are told that the capture
fails; Ctrl-C ends each controller.
"""
import os
import shutil
import sys
import tempfile
import time

from processes import (BOUND, Controller, Failed, controller_args, host_code, host_folder, report_failure,
                       start_agent, start_pulse, start_relay, stop)

PROGRAM, RELAY, CONNECT = sys.argv[1], sys.argv[2], sys.argv[3]
PAIRING = "314159"


def audio_lines(c):
    with c.cond:
        return [v for k, v in c.lines if k == "audio"]


def wait_tone(c, after=0, limit=BOUND):
    """The first `audio` line past the first `after` ones with the tone."""
    return c.wait(lambda k, v: k == "audio" and v["frequency"] is not None and abs(v["frequency"] - 1000) <= 10
                  and v["rmsDbfs"] is not None and abs(v["rmsDbfs"] + 9) <= 1 and audio_lines(c).index(v) >= after,
                  "audio line with the 1 kHz tone", limit)


def main():
    work = tempfile.mkdtemp(prefix="quillet-audio-")
    procs = []
    pulse = None
    tone = None
    try:
        pulse = start_pulse()
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, **pulse.env)
        code = host_code(agent_log)
        connect_log = open(os.path.join(work, "connect.log"), "w")
        base = controller_args(work, address, fingerprint, code) + ["--audio"]

        tone = pulse.play([(1000, -6, 1)])
        first = Controller(CONNECT, base + ["--pairing", PAIRING], connect_log)
        procs.append(first.proc)
        outcome = first.connected()
        wait_tone(first)

        # Stopped: the gate lets 300 ms of silence through, then nothing.
        tone.stop()
        time.sleep(2.5)
        count = len(audio_lines(first))
        time.sleep(2.0)
        if len(audio_lines(first)) != count:
            raise Failed(f"packets went on after the tone stopped: {audio_lines(first)[count:]}")

        # The next tone starts afresh, and a second controller hears it too.
        tone = pulse.play([(1000, -6, 1)])
        line = wait_tone(first, after=count)
        if line["starts"] < 1 and audio_lines(first)[count]["starts"] < 1:
            raise Failed(f"the tone's first packet wasn't flagged: {audio_lines(first)[count:]}")
        second = Controller(CONNECT, base + ["--host-key", outcome["hostKey"]], connect_log)
        procs.append(second.proc)
        wait_tone(second)
        heard = second.wait(lambda k, v: k == "audio", "audio line")
        if heard["starts"] < 1:
            raise Failed(f"the second controller's first packet wasn't flagged: {heard}")

        # No sound server: both are told.
        tone.stop()
        pulse.stop()
        for c in (first, second):
            event = c.wait(lambda k, v: k == "event" and v["type"] == "notice" and v["notice"]["kind"] == "audioFailed",
                           "audioFailed notice", 15)
            notice = event["notice"]
            if not notice["detail"].startswith("can't connect to the sound server"):
                raise Failed(f"the notice says {notice['detail']!r}")

        for c in (first, second):
            c.interrupt()
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work)
    finally:
        if tone:
            tone.stop()
        if pulse:
            pulse.stop()
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)
        if pulse:
            shutil.rmtree(pulse.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
