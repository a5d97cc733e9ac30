#!/usr/bin/python3
"""The shop page in headless Chromium against the real q418d and three
simulated machines on pseudo-terminals (mill-1, lathe, and gone, whose port
does not exist), and a fourth whose file names are hostile on a q418d of its
own. Each case drives the page as a person would, signed in as
a supervisor unless it says otherwise; every view is checked with axe-core
(WCAG 2.1 A and AA) and for text cut off at 1280x800 and 390x844. One case
per function; exits 1 when any failed, naming each.

usage: page_test.py --q418d PATH --sim PATH [--only NAME] [--screenshots DIR]"""
import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import service_run  # noqa: E402
from service_run import Fail, Q418d, SimulatedMachine, check, run_cases, script_arguments  # noqa: E402

ARGS = None
WORK = None
SERVICE = None
BROWSER = None
SIMS = {}
STARTED = []  # further services and simulators a case started, stopped at the end
# The accounts: the cases run as boss; opal and vic show what lesser roles see.
USERS = {"boss": ("supervisor", "boss-password-1"), "opal": ("operator", "opal-password-1"),
         "vic": ("viewer", "vic-password-1")}


def wait_for(predicate, what, timeout=60.0):
    # A page element replaced while it was read counts as not yet.
    return service_run.wait_for(predicate, what, timeout, tolerate=(StaleElementReferenceException, Fail))


class Sim(SimulatedMachine):
    def __init__(self, name, files, *extra):
        super().__init__(ARGS.sim, WORK, name, files, *extra)

    # The simulator keeps its memory to itself: what it holds is read back
    # over its line, through the service.
    def read(self, name):
        status, _, data = request("GET", "/api/v1/machines/%s/files/%s" % (self.name, name))
        check(status == 200, "GET %s from %s: %d" % (name, self.name, status))
        return data

    def has(self, name):
        time.sleep(0.3)
        return any(f["name"] == name for f in api("GET", "/machines/%s/files" % self.name))


def write_settings(ini, port=0):
    """The three machines, at this port (0: any). On lathe, only boss counts
    as an operator."""
    with open(ini, "w") as f:
        f.write("[Service]\nListen=127.0.0.1:%d\nArchive=%s\n" % (port, os.path.join(WORK, "archive")))
        f.write("[Machine mill-1]\nPort=%s\n" % SIMS["mill-1"].device)
        f.write("[Machine lathe]\nPort=%s\nOperators=boss\n" % SIMS["lathe"].device)
        f.write("[Machine gone]\nPort=%s\n" % os.path.join(WORK, "no-such-device"))


def Service(ini):
    """q418d on the three machines with the accounts made first."""
    write_settings(ini)
    return Q418d(ARGS.q418d, ini, WORK, users=USERS)


def request(method, path, body=None, auth=True, headers=None):
    """One request to the service the page shows, with boss's token unless
    auth is False (anonymous)."""
    conn = http.client.HTTPConnection(SERVICE.address, timeout=60)
    headers = dict(headers or {})
    if auth:
        headers["Authorization"] = "Bearer " + SERVICE.token("boss")
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def api(method, path, body=None):
    status, _, data = request(method, "/api/v1" + path, body)
    check(200 <= status < 300, "%s %s answered %d: %r" % (method, path, status, data[:200]))
    return json.loads(data) if data else None


def job_done(job_id, timeout=120):
    def ended():
        j = api("GET", "/jobs/" + job_id)
        return j if j["state"] in ("done", "failed", "cancelled") else None
    return wait_for(ended, "job %s to end" % job_id, timeout)


def machine(name):
    return api("GET", "/machines/" + urllib.parse.quote(name))


# ---- the browser -------------------------------------------------------------

def start_browser():
    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,800", "--lang=en-GB", "--no-proxy-server"):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.add_experimental_option("prefs", {"download.default_directory": os.path.join(WORK, "downloads")})
    return webdriver.Chrome(options=options, service=DriverService("/usr/bin/chromedriver"))


def url(path):
    return "http://%s%s" % (SERVICE.address, path)


# The account the browser was last signed in as; page() signs it in again
# should the page land on the sign-in page (the service restarted), so one
# case that ends a session does not leave the later ones signed out.
SIGNED_IN = ["boss"]


def page(path):
    BROWSER.get(url(path))
    if on_sign_in_page():
        print("     (%s: on the sign-in page; signing %s in again)" % (path, SIGNED_IN[0]), flush=True)
        drain_console([401])
        sign_in_form(SIGNED_IN[0], USERS[SIGNED_IN[0]][1])
        wait_for(lambda: BROWSER.current_url == url(path), "%s signed in again, on %s" % (SIGNED_IN[0], path), 30)
    # The page's connection line says "Live" once its first GETs are in.
    wait_for(lambda: "Live" in BROWSER.find_element(By.ID, "connection").text or
             "up to date" in BROWSER.find_element(By.ID, "connection").text, "the page to go live", 30)


def q(css, within=None):
    return (within or BROWSER).find_element(By.CSS_SELECTOR, css)


def qq(css, within=None):
    return (within or BROWSER).find_elements(By.CSS_SELECTOR, css)


def card(name):
    return q('section.card[data-machine="%s"]' % name)


def console_errors():
    return [e["message"] for e in BROWSER.get_log("browser") if e["level"] == "SEVERE"]


AXE = None


def axe_violations():
    """axe-core's WCAG 2.1 A and AA rules on the page as it stands."""
    global AXE
    if AXE is None:
        with open(os.path.join(HERE, "vendor", "axe.min.js")) as f:
            AXE = f.read()
    # Injected through the driver: the page's own policy allows no inline script.
    BROWSER.execute_script(AXE)
    result = BROWSER.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']}})
          .then(r => done(r.violations.map(v => v.id + ': ' + v.help + ' at ' +
                      v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', '))))
          .catch(e => done(['axe failed: ' + e]));""")
    return result


OVERFLOW_JS = """
const bad = [];
for (const e of document.querySelectorAll('main *, header *, #connection')) {
  if (e.closest('.table-wrap, pre, dialog') || e.offsetParent === null) continue;
  if (['INPUT','PROGRESS','METER','svg','path','SELECT'].includes(e.tagName)) continue;
  const hasText = [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim());
  if (!hasText) continue;
  const s = getComputedStyle(e);
  if (s.overflowX === 'visible' && s.display === 'inline') continue;
  if (e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0) bad.push(e.tagName + ' "' + e.textContent.trim().slice(0, 40) + '"');
}
if (document.documentElement.scrollWidth > document.documentElement.clientWidth + 1)
  bad.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + document.documentElement.clientWidth);
return bad;"""


def check_view(name, pictures=True):
    """axe-core, and no text cut off at a desk's and a phone's size; with
    --screenshots, each size's picture as docs/web-NAME-WxH.png."""
    errors = console_errors()
    check(not errors, "%s: errors in the browser's console: %s" % (name, errors))
    violations = axe_violations()
    check(not violations, "%s: accessibility violations: %s" % (name, "; ".join(violations)))
    for w, h in ((1280, 800), (390, 844)):
        BROWSER.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": w, "height": h, "deviceScaleFactor": 1, "mobile": w < 600})
        wait_for(lambda: BROWSER.execute_script("return window.innerWidth") == w, "the %d px layout" % w, 10)
        BROWSER.execute_script("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0)")
        time.sleep(0.3)
        bad = BROWSER.execute_script(OVERFLOW_JS)
        check(not bad, "%s at %dx%d: text overflows its box: %s" % (name, w, h, "; ".join(bad[:5])))
        if ARGS.screenshots and pictures:
            BROWSER.save_screenshot(os.path.join(ARGS.screenshots, "web-%s-%dx%d.png" % (name, w, h)))
    BROWSER.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


# ---- the cases ---------------------------------------------------------------

PROG = b"%\n(MILL PROGRAM ONE)\nG1 X10\nM30\n"
# The controller ends a file at Ctrl-Z, as the real one does: test data has none.
PROGRAM_3K = b"%\n(LONG)\n" + b"".join(b"N%d G1 X%d.%03d Y-%d\n" % (i, i % 97, i * 7 % 1000, i % 13) for i in range(150))
MARKUP = "<img src=x onerror=alert(1)>"


def case_static_files():
    # The page's files beside the API (the path rules are StaticFilesTest's).
    table = [("/", 200, "text/html"), ("/css/site.css", 200, "text/css"),
             ("/js/dashboard.js", 200, "text/javascript"), ("/favicon.svg", 200, "image/svg+xml"),
             ("/no-such.html", 404, "application/problem+json"), ("/../README.md", 404, "application/problem+json"),
             ("/api/v1/machines", 200, "application/json"), ("/api/v1/no-such", 404, "application/problem+json")]
    for path, status, ctype in table:
        s, h, _ = request("GET", path)
        check(s == status, "GET %s: %d, expected %d" % (path, s, status))
        check(h.get("content-type", "").startswith(ctype), "GET %s: type %s" % (path, h.get("content-type")))
        check("default-src 'self'" in h.get("content-security-policy", ""), "GET %s: no policy" % path)
    s, h, body = request("HEAD", "/")
    check(s == 200 and body == b"" and int(h["content-length"]) > 100, "HEAD / answers the length, no body")
    s, _, _ = request("POST", "/index.html", b"x")
    check(s == 405, "POST of a page file: %d" % s)
    # Anonymous: the sign-in page and what it loads, nothing else.
    for path, status in (("/login.html", 200), ("/login.js", 200), ("/css/site.css", 200), ("/favicon.svg", 200),
                         ("/api/v1/session", 200), ("/", 303), ("/audit.html", 303), ("/js/api.js", 303),
                         ("/api/v1/machines", 401), ("/api/v1/audit", 401)):
        s, h, _ = request("GET", path, auth=False)
        check(s == status, "anonymous GET %s: %d, expected %d" % (path, s, status))
        if s == 303:
            check(urllib.parse.urlsplit(h.get("location", "")).path == "/login.html",
                  "anonymous GET %s: to %r" % (path, h.get("location")))


# ---- signing in and out ------------------------------------------------------

def on_sign_in_page():
    return urllib.parse.urlsplit(BROWSER.current_url).path == "/login.html"


def sign_in_form(user, password):
    """Fills in the sign-in page as a person would and presses Sign in."""
    name = wait_for(lambda: q("#user"), "the sign-in form", 30)
    name.clear()
    name.send_keys(user)
    q("#password").clear()
    q("#password").send_keys(password)
    q("#sign-in-button").click()


def sign_in_as(user, path="/"):
    """A fresh browser session for this account, landing on path."""
    BROWSER.get("about:blank")  # no page of the service left to ask while the cookie goes
    BROWSER.execute_cdp_cmd("Network.clearBrowserCookies", {})
    BROWSER.get(url("/login.html?next=" + urllib.parse.quote(path)))
    sign_in_form(user, USERS[user][1])
    wait_for(lambda: BROWSER.current_url == url(path), "%s signed in, on %s" % (user, path), 30)
    SIGNED_IN[0] = user


def drain_console(expected):
    """The browser logs every refused request as an error: those the case
    caused on purpose (a status, or a network error's name, in `expected`)
    go; any other fails."""
    errors = console_errors()
    unexpected = [e for e in errors if not any(
        ("status of %d " % x if isinstance(x, int) else x) in e for x in expected)]
    check(not unexpected, "errors in the browser's console: %s" % unexpected)


def case_sign_in():
    BROWSER.get(url("/"))
    wait_for(on_sign_in_page, "an anonymous visit sent to the sign-in page", 30)
    check([q("label[for=%s]" % f).text for f in ("user", "password")] == ["Name", "Password"], "labelled fields")
    # Where the page returns to after signing in: only a path on this service.
    table = [("/machine.html?m=mill-1", "/machine.html?m=mill-1"), ("/audit.html#top", "/audit.html#top"),
             ("//evil.example/x", "/"), ("/\\evil.example/x", "/"), ("/\t/evil.example/x", "/"),
             ("https://evil.example/", "/"), ("javascript:alert(1)", "/"), ("/login.html?next=/", "/"),
             ("", "/"), (None, "/")]
    got = BROWSER.execute_async_script("""
        const [asked, done] = arguments;
        import('/login.js').then(m => done(asked.map(a => m.safeNext(a)))).catch(e => done(String(e)));""",
                                       [a for a, _ in table])
    for (asked, want), answer in zip(table, got):
        check(answer == want, "after signing in from next=%r: %r, expected %r" % (asked, answer, want))
    sign_in_form("boss", "not-the-password")
    wait_for(lambda: q("#sign-in-error").text == "Wrong name or password.", "the error for a wrong password")
    check(on_sign_in_page(), "still on the sign-in page")
    drain_console([401])
    check_view("login")
    sign_in_form("boss", USERS["boss"][1])
    wait_for(lambda: BROWSER.current_url == url("/"), "signed in, on the dashboard", 30)
    page("/")
    wait_for(lambda: len(qq("section.card")) == 3, "the dashboard's cards")
    who = q("#account").text
    check("boss" in who and "supervisor" in who and q("#sign-out").is_displayed(), "the header names boss: %r" % who)


def case_plain_http_banner():
    # Tests listen on loopback, where the service never reports plain HTTP:
    # the banner's rendering is checked by calling it as the session answer would.
    page("/")
    BROWSER.execute_async_script("""
        const done = arguments[arguments.length - 1];
        import('/js/session.js').then(m => done(m.showPlainHttpWarning(true)));""")
    banner = q("#plain-http")
    check(banner.tag_name == "section" and banner.get_attribute("aria-label") == "Security warning",
          "the banner is a labelled region")
    check(banner.text == "This service is reached over plain HTTP: passwords and programs cross the network unencrypted.",
          "the banner's words: %r" % banner.text)
    check(not axe_violations(), "the banner passes axe-core")


def shown(css, within=None):
    return [e for e in qq(css, within) if e.is_displayed()]


def case_roles_show_what_they_allow():
    sign_in_as("vic")
    wait_for(lambda: len(qq("section.card")) == 3, "vic's dashboard")
    check(not shown("section.card button"), "a viewer gets no Back up button")
    machine_page("mill-1")
    for control in ("#compare", "#restore", "#delete", "#download", "label[for=chooser]", "#files-body input"):
        check(not shown(control), "a viewer does not see %s" % control)
    page("/compare.html?m=mill-1")
    wait_for(lambda: q("#compare-status").text, "the compare view's status")
    check(not shown("#compare-now") and not shown("#rows button"), "a viewer can neither compare nor get nor send")
    page("/history.html?m=mill-1")
    wait_for(lambda: qq("#commits > li"), "the history")
    check(not shown("#commits button") and shown("#commits a.button"), "a viewer downloads versions but sends none")

    sign_in_as("opal")
    wait_for(lambda: len(qq("section.card")) == 3, "opal's dashboard")
    check(shown("button", card("mill-1")), "an operator backs mill-1 up")
    check(not shown("button", card("lathe")), "lathe names its operators, and opal is not one: no Back up there")
    machine_page("mill-1")
    for control in ("#compare", "#download", "label[for=chooser]"):
        check(shown(control), "an operator sees %s" % control)
    for control in ("#delete", "#restore"):
        check(not shown(control), "an operator does not see %s" % control)
    # A refused act says why where it was tried: the hidden Delete forced into view.
    select("PROG1.Q4I")
    BROWSER.execute_script("document.getElementById('delete').hidden = false")
    q("#delete").click()
    dialog = wait_for(lambda: qq("dialog[open]"), "the confirmation")[0]
    [b for b in qq("button", dialog) if b.text == "Delete"][0].click()
    wait_for(lambda: "needs the role supervisor" in q("#files-message").text, "the refusal's reason on the page")
    check(SIMS["mill-1"].has("PROG1.Q4I"), "nothing deleted")
    drain_console([403])
    machine_page("lathe")
    check(not shown("#compare") and not shown("#download"), "opal is a viewer on lathe")


def case_session_ended_on_the_server():
    # The page learns it on its next request, and after signing in again
    # returns to where the person was.
    for command, new_password in ((["passwd", "vic", "--password-stdin"], "vic-password-2"), (["deluser", "vic"], None)):
        sign_in_as("vic", "/machine.html?m=mill-1")
        wait_for(lambda: rows(), "vic's listing")
        SERVICE.command(*command, input=(new_password or "") + "\n")
        q("#refresh").click()
        wait_for(on_sign_in_page, "the page sent to sign in after %s" % command[0], 30)
        asked = urllib.parse.parse_qs(urllib.parse.urlsplit(BROWSER.current_url).query).get("next")
        check(asked == ["/machine.html?m=mill-1"], "the sign-in page keeps the way back: %r" % asked)
        drain_console([401])
        if new_password:
            sign_in_form("vic", new_password)
            wait_for(lambda: BROWSER.current_url == url("/machine.html?m=mill-1"), "back on the machine's page", 30)
            USERS["vic"] = ("viewer", new_password)


def audit_page(path):
    BROWSER.get(url(path))
    wait_for(lambda: re.search(r"record", q("#audit-status").text), "the audit records", 30)


def audit_rows():
    return [{"id": r.get_attribute("data-id"), "act": r.get_attribute("data-act"), "row": r} for r in qq("#records tr")]


def case_audit_trail():
    sign_in_as("boss")
    check(request("PUT", "/api/v1/machines/mill-1/files/AUDIT.Q4I", b"%\n(FOR THE AUDIT)\nM30\n")[0] == 201,
          "a new file, so the backup has something to commit")
    before = {j["id"] for j in api("GET", "/jobs")}
    q("button", card("mill-1")).click()
    job = wait_for(lambda: [j for j in api("GET", "/jobs") if j["id"] not in before and j["kind"] == "backup"],
                   "the backup from mill-1's card")[0]
    done = job_done(job["id"])
    check(done["state"] == "done" and done["commit"], "the backup made a commit: %r" % done)
    q('nav a[href="audit.html"]').click()
    wait_for(lambda: re.search(r"record", q("#audit-status").text), "the audit page from the header")
    records = audit_rows()
    ids = [int(r["id"]) for r in records]
    check(ids == sorted(ids, reverse=True), "newest first: %r" % ids)
    backup = [r for r in records if r["act"] == "backup" and done["commit"][:12] in r["row"].text]
    check(backup, "the backup with its commit: %r" % [r["row"].text for r in records[:5]])
    commit = q("td[data-label=Commit] code", backup[0]["row"])
    check(commit.text == done["commit"][:12] and commit.get_attribute("title") == done["commit"], "12 digits, the whole in the title")
    check("boss" in q("td[data-label=User]", backup[0]["row"]).text, "the backup is boss's")
    check([r for r in records if r["act"] == "signin" and "boss" in r["row"].text], "boss's sign-in listed")
    for h in qq("td[data-label=Files] code.hash"):
        check(len(h.text) == 12 and re.fullmatch(r"[0-9a-f]{64}", h.get_attribute("title") or ""), "a file's hash: %r" % h.text)
    check_view("audit")
    # Filtered by act: the table, the page's address and the CSV link agree.
    q("#f-act option[value=signin]").click()
    q("#filters button[type=submit]").click()
    wait_for(lambda: audit_rows() and all(r["act"] == "signin" for r in audit_rows()), "only sign-ins")
    check("act=signin" in BROWSER.current_url, "the filter in the page's address")
    csv = urllib.parse.urlsplit(q("#csv").get_attribute("href"))
    check(csv.path == "/api/v1/audit.csv" and urllib.parse.parse_qs(csv.query) == {"act": ["signin"]}, "the CSV link: %r" % (csv,))
    status, headers, data = request("GET", csv.path + "?" + csv.query)
    lines = data.decode().strip().splitlines()
    check(status == 200 and headers.get("content-type", "").startswith("text/csv"), "the CSV: %d" % status)
    check(len(lines) > 1 and all(",signin," in line for line in lines[1:]), "the CSV holds the sign-ins: %r" % lines[:3])
    # Older ones a page at a time.
    audit_page("/audit.html?act=signin&limit=1")
    first = audit_rows()
    check(len(first) == 1 and q("#older").is_displayed(), "one record and Older")
    q("#older").click()
    wait_for(lambda: len(audit_rows()) == 2, "the next older record")
    check(int(audit_rows()[1]["id"]) < int(first[0]["id"]), "Older appends older records")


def case_sign_out():
    sign_in_as("boss")
    cookie = BROWSER.get_cookie("q418_session")
    check(cookie and cookie.get("httpOnly"), "the session cookie is HttpOnly: %r" % cookie)
    q("#sign-out").click()
    wait_for(on_sign_in_page, "the sign-in page after signing out", 30)
    BROWSER.get(url("/"))
    wait_for(on_sign_in_page, "the dashboard out of reach", 30)
    status = request("GET", "/api/v1/machines", auth=False, headers={"Cookie": "q418_session=" + cookie["value"]})[0]
    check(status == 401, "the old cookie is worth nothing: %d" % status)
    drain_console([401])


def case_dashboard_states():
    page("/")
    wait_for(lambda: len(qq("section.card")) == 3, "three cards")
    order = [c.get_attribute("data-machine") for c in qq("section.card")]
    check(order == ["mill-1", "lathe", "gone"], "cards in the settings' order: %r" % order)
    wait_for(lambda: "ready" in q(".state", card("mill-1")).text, "mill-1 ready")
    wait_for(lambda: q(".state", card("lathe")).text.strip().endswith("ready"), "lathe ready")
    gone = q(".state", card("gone")).text
    check("unreachable" in gone and "no-such-device" in gone, "gone: unreachable with its reason: %r" % gone)
    check("bad" in q(".state", card("gone")).get_attribute("class"), "the unreachable state has its colour")
    mill = machine("mill-1")
    wait_for(lambda: mill["version"] in card("mill-1").text, "mill-1's version on its card")
    check("%d KB free" % mill["memoryFreeKb"] in card("mill-1").text, "mill-1's free memory on its card")
    check_view("dashboard")
    # The large-text setting outlives a reload.
    size = lambda: BROWSER.execute_script("return parseFloat(getComputedStyle(document.documentElement).fontSize)")
    normal = size()
    q("#large-text").click()
    page("/")
    check(size() > normal * 1.2 and q("#large-text").is_selected(), "large text kept across a reload")
    q("#large-text").click()


def case_backup_live_progress():
    page("/")
    lathe = card("lathe")
    q("button", lathe).click()
    wait_for(lambda: not q(".job", lathe).get_attribute("hidden") and "file" in q(".job-text", lathe).text,
             "the backup's progress on lathe's card", 60)
    text = q(".job-text", lathe).text
    check(re.search(r"file \d of 4", text), "file i of n on the card: %r" % text)
    job = [j for j in api("GET", "/jobs") if j["kind"] == "backup" and j["machine"] == "lathe"][-1]
    done = job_done(job["id"])
    check(done["state"] == "done" and done["commit"], "the backup ends with a commit: %r" % done)
    wait_for(lambda: "commit " + done["commit"][:8] in q(".last-backup", lathe).text, "the commit on lathe's card")
    wait_for(lambda: q(".job", lathe).get_attribute("hidden"), "the progress bar gone when the job ends")


def case_survives_a_restart():
    # Sessions live in the service's memory: a restart signs everybody out.
    # The page notices on its own, goes to the sign-in page, and once signed
    # in again the dashboard is live: a job started then shows as it runs.
    page("/")
    line = lambda: q("#connection").text
    port = int(SERVICE.address.rsplit(":", 1)[1])
    SERVICE.stop()
    wait_for(lambda: "lost" in line(), "the page to say it lost the connection", 30)
    check("lost" in q("#connection").get_attribute("class"), "the lost line has its colour")
    write_settings(SERVICE.ini, port)
    SERVICE.start()
    wait_for(on_sign_in_page, "the page sent to sign in after the restart", 60)
    check(urllib.parse.parse_qs(urllib.parse.urlsplit(BROWSER.current_url).query).get("next", ["/"]) == ["/"],
          "the way back is the dashboard: %r" % BROWSER.current_url)
    drain_console(["ERR_CONNECTION_REFUSED", "WebSocket", 401])
    sign_in_form(SIGNED_IN[0], USERS[SIGNED_IN[0]][1])
    wait_for(lambda: BROWSER.current_url == url("/"), "back on the dashboard", 30)
    wait_for(lambda: "Live" in line(), "the event stream connected again", 30)
    check(len(qq("section.card")) == 3, "three cards again")
    wait_for(lambda: machine("lathe")["state"] == "ready", "lathe ready again")
    lathe = card("lathe")
    status = request("PUT", "/api/v1/machines/lathe/files/AFTER.Q4I", b"%\n(AFTER THE RESTART)\nM30\n")[0]
    check(status == 201, "a new file on lathe, so the backup has something to commit: %d" % status)
    job = api("POST", "/machines/lathe/backup")
    wait_for(lambda: re.search(r"file \d of 5", q(".job-text", lathe).text), "the new backup's progress on lathe's card", 60)
    done = job_done(job["id"])
    check(done["state"] == "done", "a backup after the restart: %r" % done)
    wait_for(lambda: "commit " + done["commit"][:8] in q(".last-backup", card("lathe")).text,
             "the new commit on lathe's card")
    check(not console_errors(), "the console quiet once signed in again")


def case_markup_as_name():
    page("/machine.html?m=mill-1")
    cell = wait_for(lambda: [c for c in qq("td.content") if MARKUP in c.text], "the content text shown as text", 30)
    check(not qq("main img"), "the markup became no element")
    check(BROWSER.execute_script("return document.querySelectorAll('img').length") == 0, "no image anywhere")


# Counts every alert() instead of opening it; set before the page's own
# scripts run, so markup that ran script from a name would show here.
ALERT_TRAP = "window.__alerts = []; window.alert = (m) => { window.__alerts.push(String(m)); };"

# Each row of the files table: its data-name and the text of the name,
# extension and content cells, and whether any cell holds more than text.
FILE_ROWS_JS = """
return [...document.querySelectorAll('#files-body tr')].map(r => ({
  key: r.dataset.name,
  cells: [...r.querySelectorAll('td.name, td.ext, td.content')].map(c => c.textContent),
  onlyText: [...r.querySelectorAll('td.name, td.ext, td.content')].every(
      c => [...c.childNodes].every(n => n.nodeType === Node.TEXT_NODE))}));"""

MADE_ELEMENTS_JS = """
return [...document.querySelectorAll('img, iframe, object, embed, script:not([src]), main i, main b, #files-body script')]
  .map(e => e.outerHTML.slice(0, 80));"""


def case_hostile_names():
    # A machine whose files have names and listing texts made to break a
    # page (markup, entities, %-escapes, control bytes, high bytes, 300
    # characters), on a service of its own at 127.0.0.2, so its sign-in
    # cookie and its card leave the main service's alone. Everything the
    # API says of them shows as that very text, and nothing runs.
    global SERVICE
    main = SERVICE
    folder = os.path.join(WORK, "hostile")
    os.makedirs(folder)
    sim = SimulatedMachine(ARGS.sim, folder, "odd", {}, "--hostile-names")
    STARTED.append(sim)
    ini = os.path.join(folder, "q418d.ini")
    with open(ini, "w") as f:
        f.write("[Service]\nListen=127.0.0.2:0\nArchive=%s\n[Machine odd]\nPort=%s\n" %
                (os.path.join(folder, "archive"), sim.device))
    SERVICE = Q418d(ARGS.q418d, ini, folder, users={"boss": USERS["boss"]})
    STARTED.append(SERVICE)
    trap = BROWSER.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ALERT_TRAP})["identifier"]
    try:
        BROWSER.get(url("/login.html?next=" + urllib.parse.quote("/machine.html?m=odd")))
        sign_in_form("boss", USERS["boss"][1])
        wait_for(lambda: BROWSER.current_url == url("/machine.html?m=odd"), "signed in on odd's page", 30)
        machine_page("odd")
        listing = api("GET", "/machines/odd/files?sort=name")
        check(len(listing) == 13, "the simulator lists 13 hostile files: %d" % len(listing))
        want = [{"key": f["name"], "cells": [f["name"], f["ext"], f["content"]], "onlyText": True} for f in listing]
        got = wait_for(lambda: (lambda r: r if len(r) == len(want) else None)(BROWSER.execute_script(FILE_ROWS_JS)),
                       "every hostile file in the table")
        for w, g in zip(want, got):
            check(g == w, "a row as the API says it: %r, shown %r" % (w, g))
        check(not BROWSER.execute_script(MADE_ELEMENTS_JS), "elements made from the names: %r" %
              BROWSER.execute_script(MADE_ELEMENTS_JS))
        check(BROWSER.execute_script("return window.__alerts") == [], "no alert fired")
        check_view("hostile", pictures=False)

        # Six names cannot be fetched: the backup fails (exit 75), and the
        # page says so in words.
        before = {j["id"] for j in api("GET", "/jobs")}
        q("section.card button").click()
        job = wait_for(lambda: [j for j in api("GET", "/jobs") if j["id"] not in before and j["kind"] == "backup"],
                       "the backup from odd's card")[0]
        done = job_done(job["id"])
        check(done["state"] == "failed" and done["error"]["code"] == 75, "the backup fails with exit 75: %r" % done)
        said = "failed: " + done["error"]["message"]
        wait_for(lambda: said in q('#jobs li[data-job="%s"]' % done["id"]).text, "the failure in odd's queue: %r" % said)
        wait_for(lambda: "failed" in q(".last-backup").text, "the failed backup on odd's card")
        check(BROWSER.execute_script("return window.__alerts") == [], "no alert fired")

        # The audit page: the backup's record with every name it read as text.
        record = api("GET", "/audit?machine=odd&act=backup")["records"][0]
        check(record["result"] == "failed" and record["files"], "the backup's record names its files: %r" % record)
        audit_page("/audit.html?machine=odd&act=backup")
        row = audit_rows()[0]["row"]
        check(row.get_attribute("data-id") == str(record["id"]), "the newest record is the backup's")
        names = BROWSER.execute_script("""
            return [...arguments[0].querySelectorAll('td[data-label=Files] li .name')].map(e => e.textContent);""", row)
        check(names == [f["name"] for f in record["files"]], "the record's names as the API says them: %r, shown %r" %
              ([f["name"] for f in record["files"]], names))
        check(not BROWSER.execute_script(MADE_ELEMENTS_JS), "elements made from the names on the audit page")
        check(BROWSER.execute_script("return window.__alerts") == [], "no alert fired on the audit page")
        check(not console_errors(), "the console quiet")
    finally:
        BROWSER.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": trap})
        SERVICE = main
        BROWSER.get("about:blank")


def rows():
    return [r.get_attribute("data-name") for r in qq("#files-body tr")]


def machine_page(name):
    page("/machine.html?m=" + name)
    wait_for(lambda: rows(), "the listing of " + name, 30)


DROP_JS = """
const [zone, files] = arguments;
const dt = new DataTransfer();
for (const [name, b64] of files) {
  const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
  dt.items.add(new File([bytes], name));
}
zone.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));"""


def case_upload_by_chooser_and_drop():
    import base64
    machine_page("mill-1")
    chosen = {"UP1.Q4I": b"%\n(UPLOAD ONE)\nG0 X1\nM30\n", "UP2.Q4I": PROGRAM_3K}
    paths = []
    for fname, data in chosen.items():
        paths.append(os.path.join(WORK, fname.lower()))
        with open(paths[-1], "wb") as f:
            f.write(data)
    q("#chooser").send_keys("\n".join(paths))
    dropped = {"DROP1.Q4I": b"%\n(DROPPED)\nM30\n", "DROP2.Q4I": PROGRAM_3K.replace(b"X", b"Y")}
    BROWSER.execute_script(DROP_JS, q("#files-zone"),
                           [[n, base64.b64encode(d).decode()] for n, d in dropped.items()])
    wait_for(lambda: len(qq("#uploads progress")) == 4, "a progress bar for each of the four uploads")
    for fname, data in list(chosen.items()) + list(dropped.items()):
        wait_for(lambda: SIMS["mill-1"].has(fname), fname + " on the simulator", 60)
        got = SIMS["mill-1"].read(fname)
        check(got == data, "%s on the simulator: %d bytes, first difference at %s" % (
            fname, len(got), next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), "the end")))
        wait_for(lambda: SIMS["mill-1"].has(fname) and SIMS["mill-1"].read(fname) == data,
                 "%s on the simulator byte for byte" % fname, 60)
    wait_for(lambda: all(n in rows() for n in list(chosen) + list(dropped)), "the new files in the list")
    wait_for(lambda: all(b.get_attribute("value") == "1" for b in qq("#uploads progress")), "each upload at 100 %")


def select(name):
    q('#files-body tr[data-name="%s"] input[type=checkbox]' % name).click()


def case_delete_asks_first():
    machine_page("mill-1")
    select("OLD.Q4I")
    q("#delete").click()
    dialog = wait_for(lambda: qq("dialog[open]"), "the confirmation")[0]
    check("OLD.Q4I" in dialog.text, "the confirmation names the file: %r" % dialog.text)
    [b for b in qq("button", dialog) if b.text == "Keep them"][0].click()
    time.sleep(0.5)
    check(SIMS["mill-1"].has("OLD.Q4I") and "OLD.Q4I" in rows(), "nothing deleted when kept")
    q("#delete").click()
    dialog = wait_for(lambda: qq("dialog[open]"), "the confirmation again")[0]
    [b for b in qq("button", dialog) if b.text == "Delete"][0].click()
    wait_for(lambda: not SIMS["mill-1"].has("OLD.Q4I"), "OLD.Q4I gone from the simulator")
    wait_for(lambda: "OLD.Q4I" not in rows(), "OLD.Q4I gone from the list")


def case_restore_asks_then_runs():
    check(job_done(api("POST", "/machines/mill-1/backup")["id"])["state"] == "done", "a backup to restore from")
    changed = b"%\n(CHANGED ON THE MACHINE)\nM30\n"
    status, _, _ = request("PUT", "/api/v1/machines/mill-1/files/PROG1.Q4I", changed)
    check(status == 201, "PROG1.Q4I changed on the machine: %d" % status)
    machine_page("mill-1")
    q("#restore").click()
    plan = wait_for(lambda: "Replace on the machine (1)" in q("#plan-body").text and q("#plan-body"),
                    "the restore's plan", 60)
    check("PROG1.Q4I" in plan.text, "the plan names the file it replaces: %r" % plan.text)
    check(SIMS["mill-1"].read("PROG1.Q4I") == changed, "nothing restored before the second click")
    q("#restore-go").click()
    wait_for(lambda: SIMS["mill-1"].read("PROG1.Q4I") == PROG, "PROG1.Q4I restored on the simulator", 60)
    wait_for(lambda: "Restore done" in q("#plan-body").text, "the restore's result on the page")
    check_view("machine")


def case_sort_both_ways_and_the_queue_with_cancel():
    machine_page("mill-1")
    for key, header in (("content", "Content"), ("ext", "Ext"), ("name", "Name")):
        th = q('th[data-sort="%s"]' % key)
        for desc in (False, True):
            q("button", th).click()
            want = [f["name"] for f in api("GET", "/machines/mill-1/files?sort=%s%s" % (key, "&desc=1" if desc else ""))]
            wait_for(lambda: rows() == want and th.get_attribute("aria-sort") != "none",
                     "the list by %s%s" % (key, " descending" if desc else ""))
            check(th.get_attribute("aria-sort") == ("descending" if desc else "ascending"), "%s's aria-sort" % header)
    # A compare waits behind a backup of the slow lathe: cancelled from its page.
    backup = api("POST", "/machines/lathe/backup")
    waiting = api("POST", "/machines/lathe/compare")
    page("/machine.html?m=lathe")
    # The queue is redrawn with every progress event: each look finds the item anew.
    item = '#jobs li[data-job="%s"]' % waiting["id"]
    wait_for(lambda: "waiting" in q(item).text, "the waiting compare in lathe's queue")
    wait_for(lambda: q(item + " button").click() or True, "a click on its Cancel")
    wait_for(lambda: api("GET", "/jobs/" + waiting["id"])["state"] == "cancelled", "the compare cancelled")
    wait_for(lambda: "cancelled" in q('#jobs li[data-job="%s"]' % waiting["id"]).text, "the queue shows it cancelled")
    check(job_done(backup["id"])["state"] == "done", "the backup ahead of it went on")


def case_keyboard_and_download():
    machine_page("mill-1")
    BROWSER.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
    check(BROWSER.switch_to.active_element.get_attribute("class") == "skip", "the first Tab reaches the skip link")
    box = q('#files-body tr[data-name="XSS.Q4I"] input[type=checkbox]')
    box.send_keys(Keys.SPACE)
    wait_for(lambda: q("#delete").is_enabled(), "the selection by keyboard")
    q("#delete").send_keys(Keys.ENTER)
    wait_for(lambda: qq("dialog[open]"), "the confirmation by keyboard")
    check(BROWSER.switch_to.active_element.text == "Keep them", "the confirmation's focus on the safe answer")
    BROWSER.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_for(lambda: not qq("dialog[open]"), "Escape to close the confirmation")
    check("XSS.Q4I" in rows(), "nothing deleted on Escape")
    # The selected file downloaded: the machine's bytes in the browser's download folder.
    folder = os.path.join(WORK, "downloads")
    os.makedirs(folder, exist_ok=True)
    BROWSER.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
    q("#download").send_keys(Keys.ENTER)
    saved = os.path.join(folder, "XSS.Q4I")
    wait_for(lambda: os.path.exists(saved) and open(saved, "rb").read() == SIMS["mill-1"].read("XSS.Q4I"),
             "XSS.Q4I downloaded")


CHANGED = b"%\n(CHANGED FOR THE COMPARE)\nG1 X20\nM30\n"


def case_compare_view():
    check(job_done(api("POST", "/machines/mill-1/backup")["id"])["state"] == "done", "a backup to compare with")
    check(request("PUT", "/api/v1/machines/mill-1/files/PROG1.Q4I", CHANGED)[0] == 201, "PROG1.Q4I changed")
    check(request("PUT", "/api/v1/machines/mill-1/files/NEWX.Q4I", b"%\nM30\n")[0] == 201, "NEWX.Q4I added")
    check(request("DELETE", "/api/v1/machines/mill-1/files/DROP1.Q4I")[0] == 200, "DROP1.Q4I deleted")
    machine_page("mill-1")
    q("#compare").click()
    wait_for(lambda: "compare.html" in BROWSER.current_url and "job=" in BROWSER.current_url, "the compare view")
    wait_for(lambda: "differ" in q("#compare-status").text, "the compare's result", 60)
    status = {r.get_attribute("data-name"): r for r in qq("#rows tr")}
    for fname, word, mark, cls in (("PROG1.Q4I", "changed", "\u2260", "warn"),
                                   ("NEWX.Q4I", "only on the machine", "+", "busy"),
                                   ("DROP1.Q4I", "only in the archive", "\u2212", "busy")):
        check(fname in status, "%s listed: %s" % (fname, list(status)))
        cell = q(".status-cell", status[fname])
        check(word in cell.text and mark in cell.text and cls in cell.get_attribute("class"),
              "%s: %r in word, mark and colour" % (fname, cell.text))
    check("XSS.Q4I" not in status, "identical files hidden by default")
    q("#show-same").click()
    wait_for(lambda: [r for r in qq("#rows tr") if r.get_attribute("data-name") == "XSS.Q4I"], "identical files on request")
    q("#show-same").click()
    row = [r for r in qq("#rows tr") if r.get_attribute("data-name") == "PROG1.Q4I"][0]
    q("summary", row).click()
    diff = wait_for(lambda: qq("pre.diff", row), "the diff of PROG1.Q4I")[0]
    check("-(MILL PROGRAM ONE)" in diff.text and "+(CHANGED FOR THE COMPARE)" in diff.text, "the diff: %r" % diff.text)
    check(q("pre.diff .del", row).text == "-(MILL PROGRAM ONE)", "the removed line marked")
    check_view("compare")


def case_history_two_commits_and_a_version_sent_back():
    check(job_done(api("POST", "/machines/mill-1/backup")["id"])["state"] == "done", "a backup of the change")
    log = api("GET", "/machines/mill-1/history")
    check(len(log) >= 2, "two commits at least: %d" % len(log))
    page("/history.html?m=mill-1")
    wait_for(lambda: len(qq("#commits > li")) == len(log), "every commit listed")
    newest, older = qq("#commits > li")[0], qq("#commits > li")[1]
    check(log[0]["commit"][:8] in newest.text, "the newest commit first")
    prog = q('li[data-name="PROG1.Q4I"]', newest)
    q("summary", prog).click()
    diff = wait_for(lambda: qq("pre.diff", prog), "the commit's diff")[0]
    check("+(CHANGED FOR THE COMPARE)" in diff.text and "-(MILL PROGRAM ONE)" in diff.text, "the diff: %r" % diff.text)
    # An older version: its download link serves it, and sending it asks first.
    old = [c for c in qq("#commits > li") if qq('li[data-name="PROG1.Q4I"]', c)][1]
    link = q('li[data-name="PROG1.Q4I"] a', old).get_attribute("href")
    check(request("GET", urllib.parse.urlsplit(link).path)[2] == PROG, "the older version's download")
    check_view("history")
    q('li[data-name="PROG1.Q4I"] button', old).click()
    dialog = wait_for(lambda: qq("dialog[open]"), "the confirmation")[0]
    check("PROG1.Q4I" in dialog.text, "the confirmation names the file")
    check(SIMS["mill-1"].read("PROG1.Q4I") == CHANGED, "nothing sent before the confirmation")
    [b for b in qq("button", dialog) if b.text == "Send it"][0].click()
    wait_for(lambda: SIMS["mill-1"].read("PROG1.Q4I") == PROG, "the older version on the machine", 60)


CASES = [case_static_files, case_sign_in, case_dashboard_states, case_backup_live_progress, case_survives_a_restart,
         case_markup_as_name, case_hostile_names, case_upload_by_chooser_and_drop, case_delete_asks_first, case_restore_asks_then_runs,
         case_sort_both_ways_and_the_queue_with_cancel, case_keyboard_and_download, case_compare_view, case_history_two_commits_and_a_version_sent_back,
         case_plain_http_banner, case_audit_trail, case_roles_show_what_they_allow, case_session_ended_on_the_server,
         case_sign_out]


def main():
    global ARGS, WORK, SERVICE, BROWSER
    ARGS, WORK = script_arguments("q418-page-", "--screenshots")
    failures = []
    t_all = time.monotonic()
    try:
        SIMS["mill-1"] = Sim("mill-1", {"PROG1.Q4I": PROG, "XSS.Q4I": (MARKUP + "\nG0 X0\n").encode(),
                                        "OLD.Q4I": b"%\n(OLD)\nM30\n"})
        SIMS["lathe"] = Sim("lathe", {"P%d.Q4I" % i: bytes([65 + i]) * 6000 for i in range(4)}, "--baud", "38400")
        SERVICE = Service(os.path.join(WORK, "q418d.ini"))
        BROWSER = start_browser()
        BROWSER.set_script_timeout(60)
        if ARGS.only and ARGS.only not in "case_sign_in":
            sign_in_as("boss")  # what the cases before would have done

        def keep_picture(case):
            try:
                BROWSER.save_screenshot(os.path.join(tempfile.gettempdir(), "q418-page-%s.png" % case.__name__))
            except WebDriverException:
                pass
        failures = run_cases(CASES, ARGS.only, keep_picture)
    finally:
        if BROWSER:
            BROWSER.quit()
        if SERVICE:
            try:
                SERVICE.stop()
            except Fail as e:
                failures.append(str(e))
            if failures:
                print("q418d's log:\n  " + "\n  ".join(SERVICE.log[-40:]))
        for s in list(SIMS.values()) + STARTED:
            try:
                s.stop()
            except Fail as e:
                failures.append(str(e))
        shutil.rmtree(WORK, ignore_errors=True)
    print("%d passed, %d failed (%.0f s)" % (sum(1 for c in CASES if not ARGS.only or ARGS.only in c.__name__) - len(failures),
                                             len(failures), time.monotonic() - t_all))
    if failures:
        print("failed: " + ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
