"""`tarvik serve` in a real browser: headless Chromium (Debian's chromium and
chromedriver, driven by Selenium) against the server playing the test recording.
Each message appears in its panel with its fields, the waterfall is drawn and moves,
a click on the waterfall retunes a decoder, an SSTV picture is drawn on its canvas
as it arrives and an ALE call fills its table. The screenshot stays in the build
folder (serve-artefacts/serve-page.png). Skipped, saying so, without a browser."""
import os
import shutil
import subprocess
import sys
import tempfile


def with_selenium():
    """Selenium comes from Debian's python3-selenium: when this interpreter lacks it,
    the first python3 on PATH that has it runs the test."""
    try:
        import selenium  # noqa: F401
        return
    except ImportError:
        pass
    if os.environ.get("SERVE_REEXEC"):
        return
    seen = set()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, "python3")
        real = os.path.realpath(candidate)
        if real in seen or not os.access(candidate, os.X_OK) or real == os.path.realpath(sys.executable):
            continue
        seen.add(real)
        if subprocess.run([candidate, "-c", "import selenium"], capture_output=True).returncode == 0:
            os.environ["SERVE_REEXEC"] = "1"
            os.execv(candidate, [candidate] + sys.argv)


with_selenium()
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import ARTEFACTS, DECODERS, Server, check, run_tests, signal_file, skip, until  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    skip("the browser test needs Selenium (Debian: python3-selenium; make deps installs it)")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    skip("the browser test needs chromium and chromedriver on PATH (Debian: chromium chromium-driver; make deps)")


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1100",
                 "--user-data-dir=" + profile]:
        o.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium will not start as root without it
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=o)


# The waterfall's pixels: their sum and how many are not black.
PIXELS = """
const c = document.getElementById('waterfall');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let sum = 0, lit = 0;
for (let i = 0; i < d.length; i += 4) { const v = d[i] + d[i + 1] + d[i + 2]; sum += v * ((i >> 2) % 7 + 1); if (v > 30) lit++; }
return [sum, lit];
"""


# A picture panel's canvas: its size and a weighted sum of its pixels.
CANVAS = """
const c = document.querySelector('#panel-sstv canvas');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let sum = 0;
for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) * ((i >> 2) % 5 + 1);
return [c.width, c.height, sum];
"""


def texts(driver, selector):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def test_page_shows_messages_waterfall_and_tunes():
    profile = tempfile.mkdtemp(prefix="serve_chromium_")
    with Server([signal_file(), "--speed", "2"] + DECODERS) as s:
        d = browser(profile)
        try:
            d.get(s.url("/"))
            until(lambda: d.find_element(By.ID, "status").text == "live", 120, "the push stream")
            # The waterfall is drawn and moves on.
            first = until(lambda: (lambda p: p if p[1] > 1000 else None)(d.execute_script(PIXELS)), 120,
                          "the waterfall to be drawn")
            until(lambda: d.execute_script(PIXELS)[0] != first[0], 120, "the waterfall to change over time")

            # DSC: one row of the table with its fields.
            row = until(lambda: texts(d, "#panel-dsc tr.call"), 120, "the DSC call")
            cells = [c.text for c in d.find_elements(By.CSS_SELECTOR, "#panel-dsc tr.call td")]
            check(len(row) == 1, "one call: %s" % row)
            check(cells[1] == "Distress call", "format: %s" % cells)
            check(cells[2] == "211234567 (Germany)", "from with country: %s" % cells)
            check(cells[3] == "all ships", "to: %s" % cells)
            check(cells[5] == "J3E TP (SSB voice comms)", "telecommand: %s" % cells)
            check("54.500, 10.250" in cells[6] and "12:34 UTC" in cells[6], "position and time: %s" % cells)

            # NAVTEX: grouped by station, then subject, with the text.
            until(lambda: "GALE WARNING NORTH SEA" in d.find_element(By.ID, "panel-navtex").text, 120,
                  "the NAVTEX message")
            summaries = texts(d, "#panel-navtex summary")
            check(summaries[:2] == ["station G", "A: navigational warning"], "groups: %s" % summaries)
            body = d.find_element(By.CSS_SELECTOR, "#panel-navtex details details pre").text
            check(body == "GALE WARNING NORTH SEA\nWIND SW 8 LATER 9", "text: %r" % body)
            check("GA01" in d.find_element(By.CSS_SELECTOR, "#panel-navtex .msg").text, "the message id")

            # ACARS: grouped by aircraft, then flight.
            until(lambda: texts(d, "#panel-acars .msg"), 120, "the ACARS message")
            summaries = texts(d, "#panel-acars summary")
            check(summaries == ["aircraft PH-BXR", "flight KL1681"], "groups: %s" % summaries)
            msg = d.find_element(By.CSS_SELECTOR, "#panel-acars .msg").text
            check("label 5V" in msg and "msg S53A" in msg and "POS N52.31 E004.76 FL350" in msg, "fields: %r" % msg)

            until(lambda: s.state()["finished"], 120, "the file to end")
            os.makedirs(ARTEFACTS, exist_ok=True)
            shot = os.path.join(ARTEFACTS, "serve-page.png")
            d.save_screenshot(shot)
            print("screenshot: " + shot)

            # A click on the waterfall at 1,500 Hz retunes the NAVTEX decoder there.
            Select(d.find_element(By.ID, "tune")).select_by_visible_text("navtex")
            wf = d.find_element(By.ID, "waterfall")
            top = s.state()["span_hz"][1]
            width = wf.size["width"]
            ActionChains(d).move_to_element_with_offset(wf, int((1500 / top - 0.5) * width), 0).click().perform()
            centre = until(lambda: (lambda c: float(c) if c and float(c) != 1000 else None)(
                d.find_element(By.ID, "panel-navtex").get_attribute("data-centre")), 120, "the new centre")
            check(abs(centre - 1500) <= 2 * top / width + 1, "tuned to %g Hz, near 1500" % centre)
            served = s.state()["decoders"][1]
            check(served["family"] == "navtex" and served["centre_hz"] == centre, "the server's centre: %s" % served)
            check(s.state()["decoders"][0]["centre_hz"] == 1700, "the DSC decoder stays")
            check(d.find_element(By.ID, "notice").is_displayed() is False, "no notice")
        finally:
            d.quit()
            shutil.rmtree(profile, ignore_errors=True)


def test_page_draws_a_picture_and_the_ale_panel():
    profile = tempfile.mkdtemp(prefix="serve_chromium_")
    with Server([signal_file("families"), signal_file("sstv"), "--speed", "4", "--decoder", "ale",
                 "--decoder", "sstv"]) as s:
        d = browser(profile)
        try:
            d.get(s.url("/"))
            until(lambda: d.find_element(By.ID, "status").text == "live", 120, "the push stream")
            # ALE: the call in its table (the first file ends after about 3.5 s).
            row = until(lambda: [c.text for c in d.find_elements(By.CSS_SELECTOR, "#panel-ale tr.row td")], 120,
                        "the ALE call")
            check(row[1:5] == ["call", "ABCDEF", "K1X", "TIS"], "kind, from, to, preamble: %s" % row)
            # SSTV: the canvas is drawn as the picture arrives, then kept in the list.
            first = until(lambda: (lambda p: p if p[2] > 0 and p[1] > 16 else None)(d.execute_script(CANVAS)), 120,
                          "the SSTV picture to be drawn")
            second = until(lambda: (lambda p: p if p[2] != first[2] else None)(d.execute_script(CANVAS)), 120,
                           "the picture to change as it is drawn")
            check(second[0] == 320, "drawn 320 wide: %s" % second)
            until(lambda: s.state()["finished"], 120, "the files to end")
            caption = until(lambda: (lambda t: t if "320 x 256" in t else None)(
                d.find_element(By.CSS_SELECTOR, "#panel-sstv .caption").text), 120, "the finished picture")
            check(d.execute_script(CANVAS)[:2] == [320, 256], "the whole picture on the canvas")
            check(texts(d, "#panel-sstv .pictures button") == ["#1 320x256"], "listed: %s" %
                  texts(d, "#panel-sstv .pictures button"))
            record = d.find_element(By.CSS_SELECTOR, "#panel-sstv .record").text
            check("Robot 36 320x256 complete" in record, "the record under the picture: %r (%r)" % (record, caption))
            os.makedirs(ARTEFACTS, exist_ok=True)
            shot = os.path.join(ARTEFACTS, "serve-pictures.png")
            d.save_screenshot(shot)
            print("screenshot: " + shot)
        finally:
            d.quit()
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    run_tests([test_page_shows_messages_waterfall_and_tunes, test_page_draws_a_picture_and_the_ale_panel])
