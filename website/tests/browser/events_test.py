"""Creates an event in headless Chromium over TLS and reads hostile values back from the event pages.

As a logged-in user: fill the creation form (its two date-time inputs included), send it, and the
event page must show the start time the browser sent. Then, as the creator of an event whose texts
and names are hostile, the list, the event page and the edit form must run no script of their own
and read each value back unchanged as text.

usage: events_test.py BASE_URL CERT USER_COOKIE HOSTILE_CREATOR_COOKIE HOSTILE
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402


async def open_page(page, url):
    await page.send("Page.navigate", url=url)
    await page.poll("document.readyState === 'complete' && location.href", lambda v: v == url)


async def no_scripts_of_their_own(page, url):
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


def datum(title):
    return ("Array.from(document.querySelectorAll('tr')).filter(r => r.querySelector('.event-datum-title')"
            ".textContent === %s).map(r => r.querySelector('.event-datum').textContent)[0]" % json.dumps(title))


async def run(base, cert, user_cookie, hostile_cookie, hostile):
    browser = chromium.Chromium(cert, width=1000, height=1400)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")

        # Create an event through the form, as a user fills it.
        await set_cookie(page, base, user_cookie)
        await open_page(page, base + "/create_event")
        await no_scripts_of_their_own(page, "/create_event")
        fill = """(() => {
            const f = document.getElementById('usrform');
            document.querySelector('textarea[name=title]').value = 'Browser party';
            document.querySelector('textarea[name=description]').value = 'Made in Chromium';
            f.querySelector('input[name=parcel_id]').value = '12';
            for (const [name, value] of [['start_time', '2026-07-04T21:15'], ['end_time', '2026-07-04T23:45']]) {
                const input = f.querySelector('input[name=' + name + ']');
                if (input.type !== 'datetime-local') return 'not a date-time input: ' + name;
                input.focus();
                input.value = value;
                input.dispatchEvent(new Event('input', {bubbles: true}));
                input.dispatchEvent(new Event('change', {bubbles: true}));
                if (input.value !== value) return 'the browser refused ' + value;
            }
            f.querySelector('input[type=submit]').click();
            return 'sent';
        })()"""
        assert await page.evaluate(fill) == "sent"
        path = await page.poll("document.readyState === 'complete' && location.pathname",
                               lambda v: isinstance(v, str) and v.startswith("/event/"))
        assert await text_of(page, "document.querySelector('.msg').textContent") == "Created draft event."
        start = await text_of(page, datum("Start date and time:"))
        assert start.startswith("4 Jul 2026, 21:15 UTC ("), start
        assert await text_of(page, datum("Duration:")) == "2 hours and 30 minutes"
        assert await text_of(page, "document.querySelector('h1').textContent") == "Browser party"
        print("created " + path)

        # Hostile values, seen by the creator, who is shown everything.
        await set_cookie(page, base, hostile_cookie)
        await open_page(page, base + "/event/1")
        await no_scripts_of_their_own(page, "/event/1")
        assert await text_of(page, "document.querySelector('h1').textContent") == "T" + hostile
        assert await text_of(page, "document.title") == "T" + hostile
        assert await text_of(page, "document.querySelector('.event-description').textContent") == "D" + hostile
        assert await text_of(page, datum("Created by:")) == "U" + hostile
        assert await text_of(page, datum("Location:")) == "U" + hostile + "'s personal world"
        attendees = await page.evaluate(
            "Array.from(document.querySelectorAll('.main > div')).map(d => d.textContent)")
        assert "A" + hostile in attendees, attendees

        await open_page(page, base + "/events")
        await no_scripts_of_their_own(page, "/events")
        assert await text_of(page, "document.querySelector('.event-title a').textContent") == "T" + hostile
        assert await text_of(page, "document.querySelector('.event-description').textContent") == "D" + hostile

        await open_page(page, base + "/edit_event?event_id=1")
        await no_scripts_of_their_own(page, "/edit_event")
        for name, value in (("title", "T"), ("description", "D"), ("world_name", "W")):
            got = await text_of(page, "document.querySelector('textarea[name=%s]').value" % name)
            assert got == value + hostile, (name, got)
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:6]))
