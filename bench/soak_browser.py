"""The soak's browser flow, in a loop until a deadline: one headless Chromium goes round and round
the site as its users do. Even rounds sign up a new user, odd rounds log in again as the user of
the round before; each round then opens "/webclient" and waits until the page shows that its
WebSocket was logged in by the session cookie, and logs out.

usage: soak_browser.py SITE_URL CERT NAME_PREFIX PASSWORD SECONDS [PAUSE_S]
PAUSE_S (default 0): the pause between rounds, as a user would take.
The page at "/webclient" must be the test client page (website/tests/browser/webclient_test.html).
Prints one line per failed round and, at the end, "browser rounds: N ok, F failed". Stops early
after 5 failed rounds in a row; exit status 1 when any round failed. Run with /usr/bin/python3.
"""

import asyncio
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "website", "tests", "browser"))
import chromium  # noqa: E402
from account_flow_test import WAIT_S, Flow  # noqa: E402
from signup_and_webclient_test import sign_up  # noqa: E402

MAX_ROUNDS = 100000
MAX_FAILURES_IN_A_ROW = 5


async def poll_across_navigation(page, expression, predicate):
    """page.poll, where an evaluation that meets the old document going away is tried again: the
    navigation is still under way when Page.navigate returns."""
    deadline = time.monotonic() + WAIT_S
    for _ in range(10000):
        try:
            return await page.poll(expression, predicate, max(1.0, deadline - time.monotonic()))
        except RuntimeError as e:
            if "Inspected target navigated or closed" not in str(e) or time.monotonic() >= deadline:
                raise
            await asyncio.sleep(0.05)
    raise TimeoutError("the page kept navigating")


async def one_round(page, flow, site, name, password, new_user):
    if new_user:
        await sign_up(flow, site, name, password)
    else:
        await flow.log_in(name, password, expect_ok=True)
    await page.send("Page.navigate", url=site + "/webclient")
    text = await poll_across_navigation(
        page, "document.getElementById('status') && document.getElementById('status').textContent",
        lambda v: isinstance(v, str) and ("logged in" in v or "error" in v or "closed" in v))
    expected = r"avatar \d+; logged in as " + re.escape(name) + r" \(\d+\); protocol ''"
    assert re.fullmatch(expected, text), "the web client shows %r" % (text,)
    await flow.log_out()


async def run(site, cert, prefix, password, seconds, pause_s="0"):
    deadline = time.monotonic() + float(seconds)
    ok = failed = in_a_row = 0
    browser = page = None
    name = None
    try:
        for i in range(MAX_ROUNDS):
            if time.monotonic() >= deadline or in_a_row >= MAX_FAILURES_IN_A_ROW:
                break
            try:
                if page is None:
                    browser = chromium.Chromium(cert)
                    page = await chromium.Page.connect(browser.page_websocket_url())
                    await page.send("Page.enable")
                    await page.send("Network.enable")
                    flow = Flow(page, site)
                new_user = name is None or i % 2 == 0
                if new_user:
                    name = "%s%d" % (prefix, i)
                await one_round(page, flow, site, name, password, new_user)
                ok += 1
                in_a_row = 0
            except Exception as e:  # noqa: BLE001 - every failure is counted and shown
                failed += 1
                in_a_row += 1
                name = None
                where = traceback.extract_tb(e.__traceback__)
                print("browser round %d failed: %s: %s (%s)" % (i, type(e).__name__, e, " < ".join(
                    "%s:%d" % (os.path.basename(f.filename), f.lineno) for f in reversed(where[-4:]))), flush=True)
                # A fresh browser for the next round.
                if browser is not None:
                    browser.close()
                browser = page = None
            if page is not None:
                # Events nobody reads would pile up for the whole run.
                page.events.clear()
            await asyncio.sleep(min(float(pause_s), max(0.0, deadline - time.monotonic())))
    finally:
        if browser is not None:
            browser.close()
    print("browser rounds: %d ok, %d failed" % (ok, failed), flush=True)
    return failed == 0 and ok > 0


if __name__ == "__main__":
    if len(sys.argv) not in (6, 7):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(0 if asyncio.run(run(*sys.argv[1:])) else 1)
