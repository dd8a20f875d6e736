"""Opens the browser client page over TLS in headless Chromium with a "site-b" cookie, waits for
the page to show the avatar UID and the log-in message, and checks its encoding and a screenshot.

usage: browser_client_test.py ORIGIN CERT COOKIE_VALUE EXPECTED_AFTER_UID QUERY SCREENSHOT_PATH
The page must show "avatar " + a decimal UID + EXPECTED_AFTER_UID.
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import re
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
import chromium  # noqa: E402
from page_helpers import save_screenshot  # noqa: E402


async def run(origin, cert, cookie, expected, query, screenshot_path):
    browser = chromium.Chromium(cert)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Network.enable")
        await page.send("Page.enable")
        ok = await page.send("Network.setCookie", name="site-b", value=cookie, url=origin, secure=True,
                             httpOnly=True)
        assert ok.get("success", True), "cookie not set"
        url = origin + "/webclient" + query
        await page.send("Page.navigate", url=url)
        text = await page.poll("document.getElementById('status') && document.getElementById('status').textContent",
                               lambda v: isinstance(v, str) and ("logged in" in v or "error" in v or "closed" in v))
        assert re.fullmatch(r"avatar \d+" + re.escape(expected), text), "page shows %r" % (text,)

        # Header names as the server sent them; compared without case.
        encodings = [{k.lower(): v for k, v in e["params"]["response"]["headers"].items()}.get("content-encoding")
                     for e in page.events
                     if e.get("method") == "Network.responseReceived" and e["params"]["response"]["url"] == url]
        assert encodings == ["zstd"], "the page's encodings: %r" % encodings

        await save_screenshot(page, screenshot_path)
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:7]))
