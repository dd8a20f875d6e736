"""Opens a generic page of the site over TLS in headless Chromium with a "site-b" cookie and checks
its log-in box, then reads what the page's own script (a public file, the only script the page's
policy allows) found: main.css applied, a Range fetch of a resource got 206 and the right bytes,
and a map tile image loaded. Checks a screenshot.

usage: site_pages_test.py PAGE_URL CERT COOKIE_VALUE USER_NAME RANGE_BODY SCREENSHOT_PATH
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import json
import sys
import urllib.parse

sys.path.insert(0, __import__("os").path.dirname(__file__))
import chromium  # noqa: E402
from page_helpers import save_screenshot  # noqa: E402


async def run(page_url, cert, cookie, user_name, range_body, screenshot_path):
    origin = "{0.scheme}://{0.netloc}".format(urllib.parse.urlsplit(page_url))
    browser = chromium.Chromium(cert)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        ok = await page.send("Network.setCookie", name="site-b", value=cookie, url=origin, secure=True,
                             httpOnly=True)
        assert ok.get("success", True), "cookie not set"
        await page.send("Page.navigate", url=page_url)
        result = await page.poll("document.body && document.body.getAttribute('data-result')",
                                 lambda v: isinstance(v, str) and v != "")
        checks = json.loads(result)
        assert checks == {"css": True, "range_status": 206, "range_body": range_body, "tile_width": 2}, checks

        login = await page.evaluate("document.getElementById('login').textContent")
        assert "You are logged in as " + user_name in login, "log-in box: %r" % (login,)
        admin_link = await page.evaluate("!!document.querySelector('#login a[href=\"/admin\"]')")
        assert admin_link is False, "an ordinary user sees the admin link"

        await save_screenshot(page, screenshot_path)
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:7]))
