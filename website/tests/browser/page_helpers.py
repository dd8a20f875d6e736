"""Small steps the site's page tests share, over a chromium.Page."""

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
