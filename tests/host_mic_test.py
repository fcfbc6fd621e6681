"""The controller's microphone reaches the host's programs: a PulseAudio
daemon of the test's own without the virtual microphone, quillet-relay,
`quillet --agent` without a display and `quillet-connect --mic-tone`, all as
processes on loopback.

The host reports noDevice, sets the devices up (preparing) and opens them
(ready); a recording from its `quillet_mic` source holds the 440 Hz tone at
about -15 dBFS RMS; a second controller is told the microphone is busy, and
once the first has gone its own 880 Hz arrives; Ctrl-C ends each controller.
"""
import os
import shutil
import sys
import tempfile

from processes import (Controller, Failed, controller_args, host_code, host_folder, recorded_tone, report_failure,
                       start_agent, start_pulse, start_relay, stop)

PROGRAM, RELAY, CONNECT = sys.argv[1], sys.argv[2], sys.argv[3]
PAIRING = "314159"


def mic_states(c):
    with c.cond:
        return [v["state"] for k, v in c.lines if k == "event" and v["type"] == "mic"]


def wait_mic(c, state, limit=30.0):
    return c.wait(lambda k, v: k == "event" and v["type"] == "mic" and v["state"] == state, f"mic {state} event",
                  limit)


def expect_tone(pulse, hz):
    frequency, level = recorded_tone(pulse)
    if abs(frequency - hz) > 5 or abs(level + 15) > 2:
        raise Failed(f"the virtual microphone gave {frequency:.1f} Hz at {level:.1f} dBFS, not {hz} Hz at -15")


def main():
    work = tempfile.mkdtemp(prefix="quillet-mic-")
    procs = []
    pulse = None
    try:
        pulse = start_pulse()
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, **pulse.env)
        code = host_code(agent_log)
        connect_log = open(os.path.join(work, "connect.log"), "w")
        base = controller_args(work, address, fingerprint, code)

        first = Controller(CONNECT, base + ["--pairing", PAIRING, "--mic-tone", "440"], connect_log)
        procs.append(first.proc)
        outcome = first.connected()
        wait_mic(first, "ready")
        states = mic_states(first)
        if states[:3] != ["noDevice", "preparing", "ready"]:
            raise Failed(f"the host's microphone went {states}")
        first.wait(lambda k, v: k == "mic" and v["sent"] > 0, "mic line")
        expect_tone(pulse, 440)

        second = Controller(CONNECT, base + ["--host-key", outcome["hostKey"], "--mic-tone", "880"], connect_log)
        procs.append(second.proc)
        wait_mic(second, "busy")

        first.interrupt()
        wait_mic(second, "ready")
        second.wait(lambda k, v: k == "mic" and v["sent"] > 0, "mic line")
        expect_tone(pulse, 880)

        second.interrupt()
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work)
    finally:
        if pulse:
            pulse.stop()
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)
        if pulse:
            shutil.rmtree(pulse.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
