"""Two new accounts through the site's real forms in headless Chromium, then the web client: the
first to sign up becomes the administrator (the account page links the admin page), the second
does not; the second logs out, logs in again, and opens "/webclient", whose page opens a WebSocket
to its own origin and is logged in by the session cookie.

usage: signup_and_webclient_test.py SITE_URL CERT ADMIN_NAME USER_NAME PASSWORD
The page at "/webclient" must be the test client page (webclient_test.html): it shows
"avatar UID; logged in as NAME (ID); protocol ''" once the log-in message has arrived.
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402
from account_flow_test import WAIT_S, Flow  # noqa: E402


async def sign_up(flow, site, name, password):
    await flow.load(site + "/signup?return=/account")
    await flow.type_into("#username", name)
    await flow.type_into("#email", name + "@example.test")
    await flow.type_into("#new-password", password)
    await flow.click("input[type=submit][value='Sign Up']", lambda h: h == site + "/account")
    text = await flow.text()
    assert ("You are logged in as " + name) in text, text
    return text


async def run(site, cert, admin_name, user_name, password):
    browser = chromium.Chromium(cert)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        flow = Flow(page, site)

        assert "Admin page" in await sign_up(flow, site, admin_name, password), "the first user is no administrator"
        await flow.log_out()
        assert "Admin page" not in await sign_up(flow, site, user_name, password), "the second user is an administrator"
        await flow.log_out()
        await flow.log_in(user_name, password, expect_ok=True)
        cookie = await flow.session_cookie()
        assert cookie, "no session cookie after the log-in"
        print("session cookie: " + cookie["value"])

        await page.send("Page.navigate", url=site + "/webclient")
        text = await page.poll("document.getElementById('status') && document.getElementById('status').textContent",
                               lambda v: isinstance(v, str) and ("logged in" in v or "error" in v or "closed" in v),
                               WAIT_S)
        expected = r"avatar \d+; logged in as " + re.escape(user_name) + r" \(\d+\); protocol ''"
        assert re.fullmatch(expected, text), "the web client shows %r" % (text,)
        print("web client: " + text)
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:6]))
