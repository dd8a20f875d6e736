"""Opens the administration pages over TLS in headless Chromium as the administrator.

Every page must run no script but the site's own "/files/" ones, open no dialog by itself, and
show each hostile value as text that reads back unchanged. On "/admin": dismissing the read-only
question sends nothing; accepting it sends the form, after which the page says the server is in
read-only mode; the first feature-flag form submits with no dialog at all. Screenshots of
"/admin" and "/admin_orders" are written to OUT_DIR.

usage: admin_pages_test.py BASE_URL CERT ADMIN_COOKIE HOSTILE OUT_DIR
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../tests/browser"))
import chromium  # noqa: E402
from page_helpers import (click_and_answer, only_site_scripts, open_page, posts_to, save_screenshot,  # noqa: E402
                          set_cookie, text_of)


def dialogs(page):
    return [e for e in page.events if e.get("method") == "Page.javascriptDialogOpening"]


async def click_without_dialog(page, selector, timeout_s=60):
    """Clicks the button and fails if a dialog opens before the click returns."""
    page.next_id += 1
    click_id = page.next_id
    await page.ws.send(json.dumps({"id": click_id, "method": "Runtime.evaluate",
                                   "params": {"expression": "document.querySelector(%s).click()" % json.dumps(selector)}}))
    deadline = time.monotonic() + timeout_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the click on %s did not return" % selector)
        message = json.loads(await asyncio.wait_for(page.ws.recv(), left))
        if message.get("method") == "Page.javascriptDialogOpening":
            await page.send("Page.handleJavaScriptDialog", accept=False)
            raise AssertionError("%s asked %r" % (selector, message["params"]["message"]))
        if "method" in message:
            page.events.append(message)
        elif message.get("id") == click_id:
            return


async def texts(page, selector):
    return await page.evaluate("Array.from(document.querySelectorAll(%s)).map(e => e.textContent)"
                               % json.dumps(selector))


async def check_page(page, base, path):
    await open_page(page, base + path)
    await only_site_scripts(page, path)
    assert dialogs(page) == [], "%s opened a dialog: %r" % (path, dialogs(page))


async def run(base, cert, admin_cookie, hostile, out_dir):
    browser = chromium.Chromium(cert, width=1000, height=1400)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        await set_cookie(page, base, admin_cookie)

        nav = ["Main admin page", "Users", "Parcels", "Parcel Auctions", "Orders", "Eth Transactions", "Map",
               "News Posts", "LOD Chunks"]

        await check_page(page, base, "/admin_users")
        assert await texts(page, "header + p a") == nav
        rows = await texts(page, "div")
        row = [r for r in rows if r.startswith("id: 7,")]
        assert row == ["id: 7,       username: U%s,       email: E%s,      joined 1 hour ago  linked eth address: A%s"
                       % (hostile, hostile, hostile)], rows
        assert await texts(page, ".eth-address") == ["", "A" + hostile]

        await check_page(page, base, "/admin_parcels")
        body = await text_of(page, "document.body.innerText")
        assert "owner: U" + hostile + "\n" in body, body
        assert "description: D" + hostile + "\n" in body, body

        await check_page(page, base, "/admin_orders")
        body = await text_of(page, "document.body.innerText")
        for line in ["payer_email: E" + hostile, "paypal_data: " + ("P" + hostile + "p" * 60)[:60] + "...",
                     "coinbase charge code: C" + hostile, "coinbase charge status: S" + hostile,
                     "Order 17, orderer: U" + hostile]:
            assert line + "\n" in body or body.endswith(line), (line, body)
        await save_screenshot(page, os.path.join(out_dir, "admin_orders.png"))

        await check_page(page, base, "/admin_orv_eth_transactions")
        body = await text_of(page, "document.body.innerText")
        assert "error msg: R" + hostile + "\n" in body, body
        assert "user_eth_address: A" + hostile + "\n" in body, body
        hrefs = await page.evaluate("Array.from(document.querySelectorAll('a')).map(a => a.getAttribute('href'))"
                                    ".filter(h => h.startsWith('https://'))")
        assert hrefs == ["https://etherscan.io/address/A" + hostile, "https://etherscan.io/tx/0x" + "ab" * 32], hrefs

        await check_page(page, base, "/admin")
        assert await texts(page, "header + p a") == nav
        paragraphs = await texts(page, "p")
        assert "Current server admin message: 'M" + hostile + "'." in paragraphs, paragraphs
        assert "Server is not in read-only mode." in paragraphs, paragraphs

        # Dismissed: nothing is sent. A round trip to the server after the click: a form sent by it
        # would have gone first.
        read_only_button = "input[value='Set server read-only mode (1 / 0)']"
        await page.evaluate("document.querySelector('input[name=read_only_mode]').value = '1'")
        question = await click_and_answer(page, read_only_button, accept=False)
        assert question == "Are you sure you want set the server read-only mode?", question
        fetched = await page.send("Runtime.evaluate", expression="fetch('/files/confirm.js').then(r => r.status)",
                                  awaitPromise=True, returnByValue=True)
        assert fetched.get("result", {}).get("value") == 200, fetched
        assert posts_to(page, "/admin_set_read_only_mode_post") == [], "a dismissed form was sent"
        assert await page.evaluate("location.pathname") == "/admin"

        # Accepted: the form goes, the action redirects back, and the page shows the new mode.
        question = await click_and_answer(page, read_only_button, accept=True)
        assert question == "Are you sure you want set the server read-only mode?", question
        await page.poll("document.readyState === 'complete' && "
                        "Array.from(document.querySelectorAll('p')).map(p => p.textContent)"
                        ".includes('Server is in read-only mode!')", lambda v: v is True)
        assert len(posts_to(page, "/admin_set_read_only_mode_post")) == 1
        assert await page.evaluate("document.querySelector('input[name=read_only_mode]').value") == "1"

        # The first feature flag asks nothing.
        await page.evaluate("document.querySelectorAll('input[name=new_value]')[0].value = '0'")
        await click_without_dialog(page, "input[value='Set server-side script execution enabled (1 / 0)']")
        await page.poll("document.readyState === 'complete' && document.querySelector('p span') && "
                        "document.querySelector('p span').textContent", lambda v: v == "disabled")
        assert len(posts_to(page, "/admin_set_feature_flag_post")) == 1
        assert dialogs(page) == []
        await only_site_scripts(page, "/admin after the posts")
        await save_screenshot(page, os.path.join(out_dir, "admin_main.png"))
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(run(*sys.argv[1:6]), 240))
