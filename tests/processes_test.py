"""The process tests' helpers: a program that doesn't end when told to shows
what each of its threads is doing and the end of its log, within a bound,
and one that ends shows nothing."""
import contextlib
import io
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from unittest import mock

import processes
from processes import Failed, wait_exit

# Two threads, one named as a program's own threads are, both asleep.
SLEEPER = r"""
import ctypes, threading, time
def worker():
    ctypes.CDLL(None).prctl(15, b"hung-worker")  # PR_SET_NAME
    print("ready", flush=True)
    time.sleep(600)
threading.Thread(target=worker, daemon=True).start()
time.sleep(600)
"""


class ShowHang(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quillet-processes-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.log = os.path.join(self.work, "sleeper.log")
        with open(self.log, "w") as f:
            f.writelines(f"log line {i}\n" for i in range(100))

    def hung(self):
        """The sleeper, stopped (SIGSTOP) once both its threads run: it
        doesn't end of itself."""
        proc = subprocess.Popen(["/usr/bin/python3", "-c", SLEEPER], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        proc.send_signal(signal.SIGSTOP)
        return proc

    def shown(self, proc, gdb):
        out = io.StringIO()
        which = shutil.which if gdb else (lambda name: None)
        with contextlib.redirect_stdout(out), mock.patch.object(processes.shutil, "which", which):
            with self.assertRaisesRegex(Failed, r"the sleeper didn't end within 0 s"):
                wait_exit(proc, "the sleeper", limit=0.1, log=self.log)
        return out.getvalue()

    def test_each_thread_and_the_logs_end_are_shown(self):
        modes = [False] + ([True] if shutil.which("gdb") else [])
        for gdb in modes:
            with self.subTest(gdb=gdb):
                proc = self.hung()
                text = self.shown(proc, gdb)
                self.assertIn(f"(pid {proc.pid}) still runs", text)
                self.assertIn("hung-worker", text, "the named thread")
                if gdb:
                    # Both threads' stacks, the sleeping one down in the kernel's wait.
                    self.assertIn("Thread 1 ", text)
                    self.assertIn("Thread 2 ", text)
                    self.assertRegex(text, r"#0 .* in ")
                    self.assertNotIn("Operation not permitted", text)
                else:
                    self.assertEqual(len([l for l in text.splitlines() if l.startswith("  ")]), 2, text)
                self.assertIn("--- the last 40 lines of sleeper.log\nlog line 60\n", text)
                self.assertTrue(text.endswith("log line 99\n"))
                self.assertNotIn("log line 59\n", text)
                self.assertIsNone(proc.poll(), "the program was let go or ended by the dump")

    def test_a_program_that_ends_shows_nothing(self):
        proc = subprocess.Popen(["/bin/sh", "-c", "exit 3"])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(wait_exit(proc, "sh", log=self.log), 3)
        self.assertEqual(out.getvalue(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
