"""scripts/demo end to end: each road's steps printed in order with the road the engines chose,
exit status 0 only when all happened, and nothing the demo started left behind, also when it is
interrupted half-way. Run by ctest with VDC_BUILD_DIR naming the build that holds vdclient."""

import ipaddress
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(SOURCE_DIR, "scripts", "demo")
BUILD_DIR = os.environ.get("VDC_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "debug-asan"))
# The demo bounds each of its waits; this only keeps a hung demo from hanging the test.
ROAD_SECONDS = 90
# How long the demo may take to stop what it started once interrupted.
STOP_SECONDS = 15

# The steps every road prints, in order; the road chosen as each road must choose it.
STEPS = ["service up:", "engines up:", "registered: softphone A", "registered: softphone B", "road chosen: {road}",
         "call up:", "media addresses:", "RTP A -> B:", "RTP B -> A:", "call ended:"]
ROADS = {"udp": "UDP (", "tunnel": "tunnel (", "squid": "tunnel through proxy (NTLM)"}


def namespaces_allowed():
    """A network namespace of our own can be made (as root, or in a user namespace)."""
    for args in (["unshare", "--net", "true"], ["unshare", "--net", "--map-current-user", "--keep-caps", "true"]):
        try:
            if subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0:
                return True
        except (OSError, subprocess.TimeoutExpired):
            pass
    return False


def bindable_here(address):
    """An address of this host: a softphone here can send to it."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind((address, 0))
            return True
        except OSError:
            return False


def unreachable_media_addresses(road, addresses):
    """Those of the SDP addresses the softphones got that a softphone there could not send to:
    the unspecified one (read as no media), and any that is no address of the softphone's host,
    which on the UDP-blocked roads has loopback only."""
    refused = []
    for text in addresses:
        address = ipaddress.ip_address(text)
        if address.is_unspecified:
            refused.append(text)
        elif road != "udp" and not address.is_loopback:
            refused.append(text)
        elif road == "udp" and not bindable_here(text):
            refused.append(text)
    return refused


def processes_marked(mark):
    """The ids of the processes whose environment holds the mark."""
    found = []
    needle = ("VDC_DEMO_TEST_MARK=" + mark).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


class DemoRun:
    """One run of the demo with a temporary folder and an environment mark of its own."""

    def __init__(self, *args):
        # The demo's temporary folder, which it must leave empty, and one for its output.
        self.tmp = tempfile.mkdtemp(prefix="demo-test-")
        self.output = tempfile.NamedTemporaryFile(mode="w+", prefix="demo-test-output-")
        self.mark = uuid.uuid4().hex
        env = dict(os.environ, TMPDIR=self.tmp, VDC_DEMO_TEST_MARK=self.mark)
        self.process = subprocess.Popen([DEMO, "--build", BUILD_DIR] + list(args), stdout=self.output,
                                        stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True)

    def printed(self):
        self.output.seek(0)
        return self.output.read()

    def wait_for_output(self, text, timeout=ROAD_SECONDS):
        deadline = time.monotonic() + timeout
        while text not in self.printed() and self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return text in self.printed()

    def finish(self, timeout=ROAD_SECONDS):
        note = ""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            note = "\n(the test killed the demo after %d s)" % timeout
        return self.process.returncode, self.printed() + note

    def leftovers(self):
        """What the demo left: processes still carrying its mark, files in its temporary folder."""
        deadline = time.monotonic() + STOP_SECONDS
        while processes_marked(self.mark) and time.monotonic() < deadline:
            time.sleep(0.1)
        return processes_marked(self.mark), os.listdir(self.tmp)

    def clean_up(self):
        for pid in processes_marked(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.output.close()


class DemoTest(unittest.TestCase):
    def run_demo(self, *args, timeout=ROAD_SECONDS):
        run = DemoRun(*args)
        self.addCleanup(run.clean_up)
        status, output = run.finish(timeout)
        return run, status, output

    def assert_nothing_left(self, run, output):
        processes, files = run.leftovers()
        self.assertEqual(processes, [], "processes left running\n" + output)
        self.assertEqual(files, [], "temporary files left\n" + output)

    def assert_steps(self, road, output):
        """Each step of the road printed as done, in order, the road chosen as expected."""
        section = output[output.find("=== Road %s:" % road):]
        position = 0
        for step in STEPS:
            expected = "  ok    " + step.format(road=ROADS[road])
            found = section.find(expected, position)
            self.assertGreaterEqual(found, 0, "no '%s' in road %s\n%s" % (expected, road, output))
            position = found
        self.assertIn("PASS  road %s: every step happened" % road, section, output)
        # Every SDP a softphone got named an address it can send to.
        offered = re.search(r"media addresses: softphone A was offered ([0-9. ]+), softphone B was offered ([0-9. ]+)",
                            section)
        self.assertIsNotNone(offered, output)
        addresses = (offered.group(1) + " " + offered.group(2)).split()
        self.assertTrue(addresses, output)
        self.assertEqual(unreachable_media_addresses(road, addresses), [], output)
        # Each way, every packet sent arrived or nearly.
        counts = re.findall(r"RTP [AB] -> [AB]: (\d+) packets sent by [AB], (\d+) received by [AB]", section)
        self.assertEqual(len(counts), 2, output)
        for sent, received in counts:
            self.assertGreater(int(sent), 100, output)
            self.assertGreaterEqual(int(received) * 100, int(sent) * 90, output)

    def test_each_road_shows_every_step_of_a_call(self):
        roads = ["udp"] + (["tunnel", "squid"] if namespaces_allowed() else [])
        # The roads share nothing (the blocked ones have networks of their own), so they run at
        # once: most of a road is waiting for timers and the call.
        runs = {road: DemoRun("--road", road) for road in roads}
        for run in runs.values():
            self.addCleanup(run.clean_up)
        for road, run in runs.items():
            with self.subTest(road=road):
                status, output = run.finish()
                self.assert_steps(road, output)
                self.assertEqual(status, 0, output)
                self.assertIn("demo: every step of every road happened", output)
                self.assert_nothing_left(run, output)
        if len(roads) == 1:
            self.skipTest("no network namespace can be made here: the UDP-blocked roads were not run")

    def test_an_interrupted_demo_stops_everything_it_started(self):
        road = "tunnel" if namespaces_allowed() else "udp"
        run = DemoRun("--road", road)
        self.addCleanup(run.clean_up)
        # Interrupted once the engines run (inside the namespace on the tunnel road).
        self.assertTrue(run.wait_for_output("ok    engines up:"), run.printed())
        run.process.send_signal(signal.SIGTERM)
        status, output = run.finish(STOP_SECONDS)
        self.assertEqual(status, 143, output)
        self.assert_nothing_left(run, output)

    def test_wrong_arguments_and_a_missing_daemon_are_refused_with_the_reason(self):
        for args, status, reason in [
            (["--road", "carrier-pigeon"], 2, "usage: scripts/demo"),
            (["--build", "/nonexistent-build"], 1, "/nonexistent-build/vdclient is missing"),
        ]:
            with self.subTest(args=args):
                run, got, output = self.run_demo(*args, timeout=30)
                self.assertEqual(got, status, output)
                self.assertIn(reason, output)
                self.assert_nothing_left(run, output)


if __name__ == "__main__":
    unittest.main()
