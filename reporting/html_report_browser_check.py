#!/usr/bin/python3
"""Opens HTML reports rendered from the fixture documents in headless Chromium
and checks what a reader sees: the pages in order, the accuracy and matrix
tables, the printed PDF (a sheet per page at least, the repeating header and
footer, no controls), no outside request, no console error, no injected element.

usage: html_report_browser_check.py VGF_REPORT FIXTURE_DIR
Ends with 77 (skipped) when chromium or pdftotext is not installed.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
FIXTURES = ["classifier_split", "classifier_nosplit", "regression_split", "empty_session", "no_meters",
            "cloud_run", "hostile"]


class Browser:
    """Chromium driven over its debugging pipe (fd 3 in, fd 4 out)."""

    def __init__(self, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def fds():
            # Moved out of the way first: the pipes may already sit on 3 and 4.
            read_end, write_end = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
            close_fds=False, preexec_fn=fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._read()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def wait_for(self, method):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read())

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


PAGE_FACTS = r"""
(() => {
  const pages = [...document.querySelectorAll('div.page')].map(
      d => (d.querySelector(':scope > h1, :scope > h2') || {}).textContent || '');
  const accuracy = [...document.querySelectorAll('table.accuracytable')].map(t => t.rows.length);
  const cells = [...document.querySelectorAll('table.table100centered td[class]')].map(td => ({
      cls: td.className, bg: getComputedStyle(td).backgroundColor}));
  return JSON.stringify({pages, accuracy, cells, title: document.title,
      scripts: document.querySelectorAll('script').length,
      injected: document.querySelectorAll('#injected, iframe, marquee').length});
})()
"""

PRINT_FACTS = r"""
JSON.stringify([...document.querySelectorAll('button, .text-hide')].map(e => getComputedStyle(e).display))
"""


def expected_pages(doc):
    session = doc.get("session") or {}
    sm = session.get("system_meter") if isinstance(session.get("system_meter"), dict) else {}
    pages = ["Pre-training Measurements"]
    if "system_meter" in session:
        pages.append("Predictor")
    pages.append("Detailed Performance")
    for title, stats in (("Training Accuracy by Class", sm.get("training_stats")),
                         ("Validation Accuracy by Class", sm.get("validation_stats"))):
        if isinstance(stats, dict) and "multiclass_stats" in stats:
            pages.append(title)
    if "multiclass_stats" in sm:
        pages.append("Combined Accuracy by Class")
    pages.append("Measurements")
    if "attribute_rank" in session:
        pages.append("Attribute Ranking")
    pages += ["Overfit Risk", "Learnability", "Report File Details"]
    return pages


def pdf_pages(pdf):
    out = subprocess.run(["pdftotext", "-layout", pdf, "-"], check=True, capture_output=True, text=True).stdout
    return [p for p in out.split("\f") if p.strip()]


def check_report(browser, name, doc, html_path, work):
    problems = []
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    for domain in ("Page", "Runtime", "Network", "Log"):
        browser.call(domain + ".enable", session)
    browser.events.clear()
    browser.call("Page.navigate", session, url="file://" + html_path)
    browser.wait_for("Page.loadEventFired")

    facts = json.loads(browser.call("Runtime.evaluate", session, expression=PAGE_FACTS,
                                    returnByValue=True)["result"]["value"])
    want = expected_pages(doc)
    if facts["pages"] != want:
        problems.append("pages %s, expected %s" % (facts["pages"], want))

    sm = (doc.get("session") or {}).get("system_meter") or {}
    classes = len(sm.get("confusion_matrix_labels", []))
    for rows in facts["accuracy"]:
        if rows != classes + 1:
            problems.append("an accuracy table of %d rows for %d classes" % (rows, classes))
    for cell in facts["cells"]:
        if not re.fullmatch(r"highlight-blue([0-9]|10)", cell["cls"]):
            problems.append("matrix cell of class " + cell["cls"])
        elif cell["bg"] in ("rgba(0, 0, 0, 0)", "transparent"):
            problems.append("matrix cell %s without a shade" % cell["cls"])
    if "confusion_matrix" in sm and not facts["cells"]:
        problems.append("no matrix cells")
    if facts["scripts"] or facts["injected"] or facts["title"] == "pwned" or facts["title"] == "1":
        problems.append("injected content: %s" % json.dumps(facts))

    browser.call("Emulation.setEmulatedMedia", session, media="print")
    shown = json.loads(browser.call("Runtime.evaluate", session, expression=PRINT_FACTS,
                                    returnByValue=True)["result"]["value"])
    if not shown or any(d != "none" for d in shown):
        problems.append("controls in print: %s" % shown)
    browser.call("Emulation.setEmulatedMedia", session, media="")

    pdf = os.path.join(work, name + ".pdf")
    data = browser.call("Page.printToPDF", session, printBackground=True)["data"]
    with open(pdf, "wb") as f:
        f.write(base64.b64decode(data))
    sheets = pdf_pages(pdf)
    if len(sheets) < len(want):
        problems.append("%d printed sheets for %d pages" % (len(sheets), len(want)))
    for i, text in enumerate(sheets, 1):
        for needed in ("Data files:", "Invocations:"):
            if needed not in text:
                problems.append("sheet %d lacks %r" % (i, needed))
        if "Show text help" in text:
            problems.append("sheet %d shows the help switch label" % i)

    for e in browser.events:
        method, params = e.get("method"), e.get("params", {})
        if method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            if not url.startswith(("file:", "data:")):
                problems.append("outside request " + url)
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            problems.append("console error %s" % json.dumps(params.get("args")))
        elif method == "Runtime.exceptionThrown":
            problems.append("exception %s" % json.dumps(params.get("exceptionDetails", {}).get("text")))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            problems.append("log error %s" % params["entry"].get("text"))
    browser.call("Target.closeTarget", targetId=target)
    return problems, len(sheets)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    report_tool, fixtures = sys.argv[1], sys.argv[2]
    missing = [p for p in (CHROMIUM, shutil.which("pdftotext")) if not p or not os.path.exists(p)]
    if missing:
        print("SKIPPED: the browser checks need chromium and poppler-utils (scripts/install-deps.sh)")
        return SKIP
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        browser = Browser(os.path.join(work, "profile"))
        try:
            for name in FIXTURES:
                source = os.path.join(fixtures, name + ".json")
                with open(source) as f:
                    doc = json.load(f)
                html = subprocess.run([report_tool, "-t", "html_report", "-i", source], check=True,
                                      capture_output=True, text=True, env=dict(os.environ, TZ="UTC")).stdout
                html_path = os.path.join(work, name + ".html")
                with open(html_path, "w") as f:
                    f.write(html)
                problems, sheets = check_report(browser, name, doc, html_path, work)
                for p in problems:
                    print("%s: %s" % (name, p))
                print("%s: %s, %d printed sheets" % (name, "FAILED" if problems else "ok", sheets))
                failures += bool(problems)
        finally:
            browser.close()
    print("%d passed, %d failed" % (len(FIXTURES) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
