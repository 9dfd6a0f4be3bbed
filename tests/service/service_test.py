#!/usr/bin/env python3
"""zelnor as a service: the datagrams it sends to the service manager on its
own NOTIFY_SOCKET, /metrics read by Prometheus' own text-format parser, and
/healthz, all against the stand-in.

Usage: service_test.py ZELNOR STANDIN
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

ZELNOR = STANDIN = ""
PASSWORD = "service-password"
FILE_SIZE = 3000
METRIC_NAMES = {
    "zelnor_passes_total", "zelnor_last_pass_start_timestamp_seconds",
    "zelnor_last_pass_end_timestamp_seconds", "zelnor_last_pass_status",
    "zelnor_files_downloaded_total", "zelnor_files_failed_total", "zelnor_files_present_total",
    "zelnor_cloud_deletions_total", "zelnor_local_deletions_total", "zelnor_bytes_downloaded_total",
    "zelnor_assets_seen_total", "zelnor_awaiting_input", "zelnor_start_time_seconds",
    "zelnor_build_info",
}


def wait_for(what, probe, timeout=120):
    """probe() until it returns something true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class NotifySocket:
    """A datagram socket standing in for the service manager's."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setblocking(False)
        self.messages = []

    def read(self):
        """Every line received so far, one datagram's lines after another's."""
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return self.messages
            self.messages.extend(data.decode().splitlines())

    def statuses(self):
        return [m[len("STATUS="):] for m in self.read() if m.startswith("STATUS=")]

    def close(self):
        self.sock.close()


class Run:
    """One zelnor process against a stand-in of its own."""

    def __init__(self, test, scenario, args, notify=None, wait_for_page=True):
        self.folder = test.folder
        scenario_path = os.path.join(self.folder, "scenario.json")
        with open(scenario_path, "w") as out:
            json.dump(scenario, out)
        self.standin = subprocess.Popen(
            [STANDIN, "--scenario", scenario_path, "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.standin.stdout.readline().strip()
        match = re.fullmatch(r"listening on (127\.0\.0\.1:\d+)", line)
        test.assertTrue(match, "the stand-in said: " + line)
        self.origin = "http://" + match.group(1)
        env = dict(os.environ, ZELNOR_SERVICE_ORIGIN=self.origin, ZELNOR_WEBUI_ADDRESS="127.0.0.1:0",
                   ASAN_OPTIONS="detect_leaks=0")
        env.pop("NOTIFY_SOCKET", None)
        if notify:
            env.update(NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="600000000")
        self.log_path = os.path.join(self.folder, "zelnor.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [ZELNOR, "--no-progress-bar", "--log-level", "debug", "--cookie-directory",
             os.path.join(self.folder, "cookies"), "-d", os.path.join(self.folder, "photos")] + args,
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.page = wait_for("the web page", self.page_address) if wait_for_page else None

    def output(self):
        with open(self.log_path) as log:
            return log.read()

    def page_address(self):
        match = re.search(r"Web UI listening on (http://127\.0\.0\.1:\d+/)", self.output())
        if not match and self.process.poll() is not None:
            raise AssertionError("zelnor ended early:\n" + self.output())
        return match and match.group(1)

    def get(self, path, headers=None):
        request = urllib.request.Request(self.page + path.lstrip("/"), headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.headers, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read().decode()

    def post(self, path):
        request = urllib.request.Request(self.page + path.lstrip("/"), data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status

    def metrics(self):
        """{name: {account label or None: value}}, with HELP and TYPE per family."""
        status, headers, text = self.get("/metrics")
        assert status == 200, (status, text)
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers["Content-Type"]
        figures = {}
        self.passes_by_kind = {}
        for family in text_string_to_metric_families(text):
            assert family.documentation, family.name + " has no HELP"
            assert family.type in ("counter", "gauge"), family.name + " " + family.type
            for sample in family.samples:
                assert set(sample.labels) <= {"account", "version", "kind"}, sample
                account = sample.labels.get("account")
                if "kind" in sample.labels:
                    # Passes by kind: the figure is their sum.
                    assert sample.name == "zelnor_passes_total", sample
                    self.passes_by_kind[(account, sample.labels["kind"])] = sample.value
                    by_account = figures.setdefault(sample.name, {})
                    by_account[account] = by_account.get(account, 0) + sample.value
                    continue
                figures.setdefault(sample.name, {})[account] = sample.labels.get("version", sample.value)
        assert set(figures) <= METRIC_NAMES, set(figures) - METRIC_NAMES
        assert PASSWORD not in text
        return figures

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self.log.close()
        self.standin.stdin.close()
        self.standin.wait(timeout=60)
        self.standin.stdout.close()
        return status


def scenario(apple_id, verification="none", assets=3):
    """One account with `assets` photos of FILE_SIZE bytes each."""
    return {
        "accounts": [{
            "apple_id": apple_id, "password": PASSWORD, "verification": verification,
            "codes": ["123456"],
            "libraries": [{"zone": "PrimarySync", "assets": [
                {"id": "M%d" % n, "filename": "IMG_%04d.JPG" % n,
                 "date": "2024-05-0%dT10:00:00Z" % n, "versions": {"original": FILE_SIZE}}
                for n in range(1, assets + 1)]}],
        }],
        # The second download is answered 404 once: one file fails in the
        # first pass and comes down in the next.
        "faults": [{"path": "/content/", "kind": "status", "status": 404, "skip": 1, "times": 1}],
    }


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.folder = self.temp.name
        self.notify = NotifySocket(self.folder)

    def tearDown(self):
        self.notify.close()
        self.temp.cleanup()

    def test_one_pass_tells_the_service_manager_how_it_goes(self):
        run = Run(self, scenario("alice@example.com"),
                  ["--webui", "-u", "alice@example.com", "-p", PASSWORD, "--password-provider", "parameter"],
                  notify=self.notify)
        status = run.process.wait(timeout=300)
        run.stop()
        self.assertEqual(status, 3, run.output())
        messages = self.notify.read()
        self.assertIn("READY=1", messages)
        self.assertIn("WATCHDOG=1", messages)
        self.assertEqual(messages[-1], "STOPPING=1")
        statuses = self.notify.statuses()
        self.assertIn("alice@example.com: signing in", statuses)
        self.assertTrue(any(re.fullmatch(r"alice@example\.com: \d of 3 assets(, \d+ downloading)?", s)
                            for s in statuses), statuses)

    def test_watch_mode_metrics_health_and_pause(self):
        run = Run(self, scenario("alice@example.com"),
                  ["--webui", "--watch-with-interval", "3600", "-u", "alice@example.com", "-p", PASSWORD,
                   "--password-provider", "parameter"],
                  notify=self.notify)
        try:
            waiting = wait_for("the pause", lambda: [s for s in self.notify.statuses()
                                                     if s.startswith("waiting: next pass at ")])
            self.assertRegex(waiting[0], r"^waiting: next pass at \d\d:\d\d$")
            self.assertIn("READY=1", self.notify.read())
            self.assertIn("WATCHDOG=1", self.notify.read())

            first = run.metrics()
            account = "alice@example.com"
            for name, value in [("zelnor_passes_total", 1), ("zelnor_last_pass_status", 3),
                                ("zelnor_files_downloaded_total", 2), ("zelnor_files_failed_total", 1),
                                ("zelnor_files_present_total", 0), ("zelnor_assets_seen_total", 3),
                                ("zelnor_bytes_downloaded_total", 2 * FILE_SIZE),
                                ("zelnor_cloud_deletions_total", 0), ("zelnor_local_deletions_total", 0),
                                ("zelnor_awaiting_input", 0)]:
                self.assertEqual(first[name], {account: value}, name)
            # A first pass walks the whole library.
            self.assertEqual(run.passes_by_kind, {(account, "full"): 1, (account, "delta"): 0,
                                                  (account, "other"): 0})
            started = first["zelnor_last_pass_start_timestamp_seconds"][account]
            ended = first["zelnor_last_pass_end_timestamp_seconds"][account]
            process_start = first["zelnor_start_time_seconds"][None]
            self.assertLessEqual(process_start, started)
            self.assertLessEqual(started, ended)
            self.assertLess(abs(ended - time.time()), 300)
            self.assertRegex(first["zelnor_build_info"][None], r"^\d+\.\d+\.\d+")

            # Some files could not be downloaded, but the service itself is well.
            self.assertEqual(run.get("/healthz")[::2], (200, "ok\n"))
            # Like every page, only under its own host names.
            self.assertEqual(run.get("/metrics", {"Host": "rebound.example"})[0], 421)
            self.assertEqual(run.get("/healthz", {"Host": "rebound.example"})[0], 421)

            # A second, clean pass: the failed file comes down, counters only grow.
            run.post("/resume")
            wait_for("the second pass", lambda: run.metrics()["zelnor_passes_total"][account] == 2)
            second = run.metrics()
            for name, value in [("zelnor_last_pass_status", 0), ("zelnor_files_downloaded_total", 3),
                                ("zelnor_files_failed_total", 1), ("zelnor_files_present_total", 2),
                                ("zelnor_assets_seen_total", 6),
                                ("zelnor_bytes_downloaded_total", 3 * FILE_SIZE)]:
                self.assertEqual(second[name], {account: value}, name)
            self.assertGreaterEqual(second["zelnor_last_pass_start_timestamp_seconds"][account], ended)
            self.assertEqual(run.get("/healthz")[::2], (200, "ok\n"))
        finally:
            status = run.stop()
        self.assertEqual(status, -signal.SIGTERM, run.output())
        self.assertEqual(self.notify.read()[-1], "STOPPING=1")

    def test_awaited_code_makes_the_service_unhealthy(self):
        run = Run(self, scenario("bob@example.com", verification="2fa", assets=1),
                  ["-u", "bob@example.com", "-p", PASSWORD, "--password-provider", "parameter",
                   "--mfa-provider", "webui"],
                  notify=self.notify)
        try:
            status, _, body = wait_for("an unhealthy answer", lambda: (
                (answer := run.get("/healthz"))[0] == 503 and answer))
            self.assertEqual(body.count("\n"), 1, body)
            self.assertRegex(body, r"^bob@example\.com: waiting for a verification code on the web page "
                                   r"since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$")
            self.assertEqual(run.metrics()["zelnor_awaiting_input"], {"bob@example.com": 1})
            wait_for("the waiting status",
                     lambda: "waiting for a verification code on the web page" in self.notify.statuses())
        finally:
            run.stop()


if __name__ == "__main__":
    ZELNOR, STANDIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
