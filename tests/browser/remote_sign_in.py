#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A person signs in at the server's web page by approving on their device.

Starts `orvane serve`, registers a device, starts `orvane agent --uv approve --json`, and
drives the page in headless Chromium over WebDriver: a wrong code, the right code and the
signed-in page; the lock after five wrong codes; an expired session. Stops every process it
started, by its pid.

usage: remote_sign_in.py ORVANE_BINARY SCREENSHOT_DIR
"""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

TTL = 12  # seconds a remote sign-in lives on the test server


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def require_packages():
    try:
        import selenium  # noqa: F401
    except ImportError:
        fail("python3-selenium is not installed (apt-get install python3-selenium)")
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if shutil.which(program) is None:
            fail(f"{program} is not installed (apt-get install {package})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, orvane, screenshots):
        self.orvane = orvane
        self.screenshots = screenshots
        self.dir = tempfile.mkdtemp(prefix="orvane-browser-")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.processes = []
        self.lines = queue.Queue()
        self.driver = None

    # ---- processes -------------------------------------------------------------------

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, cwd=self.dir, **kwargs)
        self.processes.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
        return p.returncode

    def cli(self, *args):
        return [self.orvane, "--server", self.url, "--state-dir", os.path.join(self.dir, "device"), *args]

    def start_server(self):
        self.server = self.start([self.orvane, "serve", "--port", str(self.port), "--db", "server.sqlite3",
                                  "--remote-session-ttl", str(TTL), "--remote-start-interval", "0"],
                                 stdout=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        fail("orvane serve did not start listening")

    def register(self):
        out = subprocess.run(self.cli("--uv", "approve", "--json", "register", "--user", "alice"),
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            fail("register: " + out.stderr)

    def start_agent(self):
        self.agent = self.start(self.cli("--uv", "approve", "--json", "agent"), stdout=subprocess.PIPE, text=True)

        def read():
            for line in self.agent.stdout:
                line = line.strip()
                if line.startswith("{"):  # the library's own diagnostic lines are not ours
                    self.lines.put(json.loads(line))
        threading.Thread(target=read, daemon=True).start()

    def agent_line(self):
        try:
            return self.lines.get(timeout=30)
        except queue.Empty:
            fail("the agent printed no line for the sign-in")

    # ---- the page --------------------------------------------------------------------

    def open_browser(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=412,860", "--user-data-dir=" + os.path.join(self.dir, "chromium")):
            options.add_argument(arg)
        self.service = Service(executable_path=shutil.which("chromedriver"))
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.get(self.url + "/")

    def element(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def wait_for(self, what, condition, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.1)
        fail(f"the page never showed {what}; message: {self.element('message').text!r}")

    def message_is(self, text):
        self.wait_for(repr(text), lambda: self.element("message").text == text)

    def start_sign_in(self):
        from selenium.webdriver.common.keys import Keys
        if not self.element("start-form").is_displayed():
            self.element("restart").click()
        field = self.element("username")
        field.clear()
        field.send_keys("alice", Keys.ENTER)  # the keyboard alone starts it
        self.wait_for("the code form", lambda: self.element("code-form").is_displayed())
        line = self.agent_line()
        if "accessCode" not in line:
            fail("the agent did not approve: " + json.dumps(line))
        return line

    def type_code(self, code):
        from selenium.webdriver.common.keys import Keys
        field = self.element("code")
        field.clear()
        field.send_keys(code, Keys.ENTER)

    # ---- the flows -------------------------------------------------------------------

    def sign_in_with_a_wrong_code_first(self):
        line = self.start_sign_in()
        instructions = self.element("instructions").text
        if instructions != "Approve the sign-in on your device and type the code it shows.":
            fail("instructions: " + instructions)
        if not self.element("time-left").text.startswith("0:"):
            fail("time left: " + self.element("time-left").text)
        if self.driver.switch_to.active_element != self.element("code"):
            fail("the code field does not have the focus")
        self.driver.save_screenshot(os.path.join(self.screenshots, "web_sign_in_page.png"))
        code = line["accessCode"]
        self.type_code("000000" if code != "000000" else "111111")
        self.message_is("That code is wrong. Check the code on your device and try again.")
        self.type_code(code)
        self.wait_for("the signed-in page", lambda: self.element("signed-in").is_displayed())
        if self.element("signed-in-user").text != "alice":
            fail("signed in as " + self.element("signed-in-user").text)
        claims = self.element("claims").text
        for expected in ("sub\nalice", "via\nremote", "uid\n", "exp\n"):
            if expected not in claims:
                fail(f"claim {expected!r} missing from {claims!r}")
        self.driver.save_screenshot(os.path.join(self.screenshots, "web_signed_in_page.png"))

    def lock_after_five_wrong_codes(self):
        self.driver.get(self.url + "/")
        line = self.start_sign_in()
        wrong = "000000" if line["accessCode"] != "000000" else "111111"
        for _ in range(4):
            # Cleared first, so the same message cannot be mistaken for the next one.
            self.driver.execute_script("document.getElementById('message').textContent = ''")
            self.type_code(wrong)
            self.message_is("That code is wrong. Check the code on your device and try again.")
        self.type_code(wrong)
        self.message_is("Too many wrong codes: this sign-in is locked. Start again.")
        if self.element("code").is_enabled():
            fail("the code field still takes input after the lock")
        # The right code no longer helps, on the server either.
        status, body = self.finish(line["session"], line["accessCode"])
        if status != 401 or body.get("message") != "session closed after too many wrong access codes":
            fail(f"finish after the lock: {status} {body}")

    def expired_session(self):
        self.driver.get(self.url + "/")
        line = self.start_sign_in()
        self.message_is("")
        time.sleep(1)
        self.wait_for("the expiry", lambda: self.element("message").text == "This sign-in has expired. Start again.",
                      timeout=TTL + 10)
        if self.element("code").is_enabled():
            fail("the code field still takes input after the expiry")
        status, body = self.finish(line["session"], line["accessCode"])
        if status != 401 or body.get("message") != "access code expired":
            fail(f"finish after the expiry: {status} {body}")

    def finish(self, session, code):
        request = urllib.request.Request(self.url + "/remoteLoginFinish",
                                         data=json.dumps({"session": session, "accesscode": code}).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, json.load(reply)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def close(self):
        if self.driver is not None:
            self.driver.quit()  # ends chromium and chromedriver
            self.service.stop()
        for p in reversed(self.processes):
            self.stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    require_packages()
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    run = Run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        run.start_server()
        run.register()
        run.start_agent()
        run.open_browser()
        run.sign_in_with_a_wrong_code_first()
        run.lock_after_five_wrong_codes()
        run.expired_session()
        status = run.stop(run.agent)
        if status != 0:
            fail(f"the agent exited with {status} on SIGTERM")
    finally:
        run.close()
    print("ok: signed in, wrong code, lock after five, expiry")


if __name__ == "__main__":
    main()
