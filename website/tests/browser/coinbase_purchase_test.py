"""A buyer's cryptocurrency purchase of an auctioned parcel in headless Chromium, clicking the
site's real buttons: log in, the auction page, "Buy Now with Crypto", the buy page's CONTINUE, the
checkout's redirect to the fake Coinbase's payment page of the calling test, its Pay button (which
sends the signed event to the site), and Coinbase's return to the order page. Then the parcel page.
Screenshots of the auction, buy, fake Coinbase and order pages are written to OUT_DIR.

usage: coinbase_purchase_test.py SITE_URL CERT OUT_DIR USER_NAME PASSWORD AUCTION_ID PARCEL_ID CODE
Prints "ORDER <id>" and "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402
from paypal_purchase_test import PurchaseFlow  # noqa: E402


async def run(site, cert, out_dir, user_name, password, auction_id, parcel_id, code):
    browser = chromium.Chromium(cert, width=1000, height=1200)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        flow = PurchaseFlow(page, site)

        await flow.log_in(user_name, password, expect_ok=True)

        await flow.load(site + "/parcel_auction/" + auction_id)
        await flow.shot(out_dir, "coinbase_auction_page.png")

        await flow.click("form[action='/buy_parcel_now_coinbase'] button",
                         lambda h: h == site + "/buy_parcel_with_coinbase/" + auction_id)
        await flow.shot(out_dir, "coinbase_buy_page.png")

        # CONTINUE: the checkout makes the charge and sends the browser to its payment page.
        await flow.click("input[name=commit]", lambda h: h.endswith("/pay/" + code))
        assert await page.evaluate("!!document.getElementById('pay')"), await flow.text()
        await flow.shot(out_dir, "coinbase_fake_coinbase.png")

        await flow.click("#pay", lambda h: re.fullmatch(re.escape(site) + r"/order/[0-9]+", h) is not None)
        order_path = (await page.evaluate("location.href"))[len(site):]
        order_text = await flow.text()
        assert "Coinbase charge code: " + code in order_text, order_text
        await flow.shot(out_dir, "coinbase_order_page.png")

        await flow.load(site + "/parcel/" + parcel_id)
        paragraphs = await page.evaluate("Array.from(document.querySelectorAll('p')).map(p => p.textContent)")
        assert "Owner: " + user_name in paragraphs, paragraphs

        await page.ws.close()
        print("ORDER " + order_path[len("/order/"):])
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:9]))
