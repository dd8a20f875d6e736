"""The administrator starts an auction of a parcel through the administration pages in headless
Chromium, clicking their real links and buttons: log in, "/admin", its "Parcels" link, the parcels
list's screenshot form for the one parcel (answering its confirmation), the parcel's "Create
auction" link, the auction form with a fixed price (start and end price the same, so that the
price does not fall while the test runs), and its button. The auction page then shows the price,
the public list of parcels for sale and the parcels list link the auction. A screenshot of the
auction page is written to OUT_DIR.

usage: admin_parcel_auction_test.py SITE_URL CERT OUT_DIR ADMIN_NAME PASSWORD PARCEL_ID PRICE
Prints "AUCTION <id>" and "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402
from account_flow_test import Flow  # noqa: E402
from page_helpers import click_and_answer, save_screenshot  # noqa: E402


async def links(page):
    return await page.evaluate(
        "Array.from(document.querySelectorAll('a')).map(a => [a.getAttribute('href'), a.textContent.trim()])")


async def run(site, cert, out_dir, admin_name, password, parcel_id, price):
    browser = chromium.Chromium(cert, width=1000, height=1200)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        flow = Flow(page, site)

        await flow.log_in(admin_name, password, expect_ok=True)
        await flow.load(site + "/admin")
        await flow.click("a[href='/admin_parcels']", lambda h: h == site + "/admin_parcels")
        assert ["/parcel/" + parcel_id, "Parcel " + parcel_id] in await links(page), "parcel %s not listed" % parcel_id

        # A parcel is auctioned with its screenshots: a fresh world's parcels have none yet.
        for name in ("start_parcel_id", "end_parcel_id"):
            await flow.type_into("input[name=%s]" % name, parcel_id)
        await page.evaluate("window.flow_old_document = true")
        question = await click_and_answer(page, "input[value='Regenerate/recreate parcel screenshots']", accept=True)
        assert question == "Are you sure you want to recreate parcel screenshots?", question
        await flow.settled(lambda h: h == site + "/admin_parcels")

        create_link = "/admin_create_parcel_auction/" + parcel_id
        assert [create_link, "Create auction"] in await links(page), "no Create auction link for " + parcel_id
        await flow.click("a[href='%s']" % create_link, lambda h: h == site + create_link)
        assert await page.evaluate("document.querySelector('input[name=parcel_id]').value") == parcel_id
        await flow.type_into("input[name=auction_start_price]", price)
        await flow.type_into("input[name=auction_end_price]", price)
        await flow.click("input[type=submit][value='Create auction']",
                         lambda h: re.fullmatch(re.escape(site) + r"/parcel_auction/[0-9]+", h) is not None)
        auction_id = (await page.evaluate("location.pathname"))[len("/parcel_auction/"):]
        text = await flow.text()
        assert "Current price \u20ac" + price + " / " in text, text
        assert "Start price: \u20ac" + price in text.splitlines(), text
        assert ["/parcel/" + parcel_id, "Parcel " + parcel_id] in await links(page), text
        await save_screenshot(page, os.path.join(out_dir, "admin_auction_page.png"))

        await flow.load(site + "/parcel_auction_list")
        assert ["/parcel_auction/" + auction_id, "Parcel " + parcel_id] in await links(page), await flow.text()

        await flow.load(site + "/admin_parcels")
        assert ["/parcel_auction/" + auction_id, "Auction " + auction_id + ": For sale"] in await links(page), \
            "the parcels list does not link the auction"

        await page.ws.close()
        print("AUCTION " + auction_id)
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:8]))
