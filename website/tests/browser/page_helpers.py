"""Small steps the site's page tests share, over a chromium.Page."""

import asyncio
import json
import time

import chromium


async def open_page(page, url):
    await page.send("Page.navigate", url=url)
    await page.poll("document.readyState === 'complete' && location.href", lambda v: v == url)


async def only_site_scripts(page, url):
    scripts = await page.evaluate("Array.from(document.scripts).map(s => [s.getAttribute('src'), s.text])")
    for src, text in scripts:
        assert src is not None and src.startswith("/files/") and text.strip() == "", \
            "%s runs a script that is not the site's: %r" % (url, (src, text[:80]))


async def text_of(page, expression):
    value = await page.evaluate(expression)
    assert isinstance(value, str), "no value for %s" % expression
    return value


async def set_cookie(page, origin, value):
    ok = await page.send("Network.setCookie", name="site-b", value=value, url=origin, secure=True, httpOnly=True)
    assert ok.get("success", True), "cookie not set"


async def save_screenshot(page, path):
    """Writes the page's screenshot to path; it must fill the viewport and hold more than one colour."""
    png = await page.screenshot()
    with open(path, "wb") as f:
        f.write(png)
    width, height, colours = chromium.png_size_and_colours(png)
    viewport = await page.evaluate("[Math.round(innerWidth * devicePixelRatio), "
                                   "Math.round(innerHeight * devicePixelRatio)]")
    assert [width, height] == viewport, "screenshot %dx%d, viewport %r" % (width, height, viewport)
    assert colours > 1, "the screenshot is one colour"


def posts_to(page, path):
    return [e for e in page.events if e.get("method") == "Network.requestWillBeSent"
            and e["params"]["request"]["method"] == "POST" and e["params"]["request"]["url"].endswith(path)]


async def click_and_answer(page, selector, accept, timeout_s=60):
    """Clicks the button; answers the confirmation it opens; returns the question asked."""
    page.next_id += 1
    click_id = page.next_id
    await page.ws.send(json.dumps({"id": click_id, "method": "Runtime.evaluate",
                                   "params": {"expression": "document.querySelector(%s).click()" % json.dumps(selector)}}))
    deadline = time.monotonic() + timeout_s
    question = None
    answered = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no confirmation for " + selector)
        message = json.loads(await asyncio.wait_for(page.ws.recv(), left))
        if message.get("method") == "Page.javascriptDialogOpening":
            assert message["params"]["type"] == "confirm", message
            question = message["params"]["message"]
            page.next_id += 1
            await page.ws.send(json.dumps({"id": page.next_id, "method": "Page.handleJavaScriptDialog",
                                           "params": {"accept": accept}}))
            answered = True
        elif "method" in message:
            page.events.append(message)
        elif message.get("id") == click_id:
            assert answered, "the click finished without a confirmation"
            return question
