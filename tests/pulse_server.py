"""A PulseAudio daemon in FOLDER playing a pattern into its default sink
until SIGTERM or SIGINT, as scripts/run uses it: 1 s of 440 Hz, 1 s of
silence, 1 s of 880 Hz, 1 s of silence, repeated. Prints its environment
(NAME=VALUE lines) and then "ready"."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import PulseServer  # noqa: E402


def main():
    folder = sys.argv[1]
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    server = PulseServer(folder)
    player = server.play([(440, -12, 1), (0, 0, 1), (880, -12, 1), (0, 0, 1)])
    for name, value in server.env.items():
        if name.startswith("PULSE_"):
            print(f"{name}={value}")
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.pause()
    player.stop()
    server.stop()


if __name__ == "__main__":
    main()
