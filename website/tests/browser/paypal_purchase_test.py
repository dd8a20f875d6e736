"""A buyer's PayPal purchase of an auctioned parcel in headless Chromium, clicking the site's real
buttons: log in, the auction page (its price and its drawn price curve), "Buy Now with PayPal",
the buy page's CONTINUE, the checkout's self-sent form to the fake PayPal of the calling test, its
Pay button, and PayPal's return to the thank-you page. Then the order page and the parcel page.
Every page of the site runs no script but its own "/files/" ones. Screenshots of the auction, buy,
fake PayPal, thank-you and order pages are written to OUT_DIR.

usage: paypal_purchase_test.py SITE_URL CERT OUT_DIR USER_NAME PASSWORD AUCTION_ID PARCEL_ID PRICE
Prints "ORDER <id>" and "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402
from account_flow_test import Flow  # noqa: E402
from page_helpers import save_screenshot  # noqa: E402


class PurchaseFlow(Flow):
    """Flow over the site and one outside payment page, whose scripts are not the site's to check."""

    async def settled(self, href_ok):
        await self.page.poll("[location.href, document.readyState, !!window.flow_old_document]",
                             lambda v: v is not None and href_ok(v[0]) and v[1] == "complete" and not v[2], 60)
        if (await self.page.evaluate("location.href")).startswith(self.site + "/"):
            await self.only_site_scripts()

    async def shot(self, out_dir, name):
        await save_screenshot(self.page, os.path.join(out_dir, name))


async def canvas_colours(page, canvas_id):
    """Distinct colours drawn on the canvas, counted up to 3."""
    return await page.evaluate(
        "(() => { const c = document.getElementById('%s'); if (!c) return 0;"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; const seen = new Set();"
        " for (let i = 0; i < d.length && seen.size < 3; i += 4) seen.add(d[i] + ',' + d[i+1] + ',' + d[i+2] + ','"
        " + d[i+3]); return seen.size; })()" % canvas_id)


async def run(site, cert, out_dir, user_name, password, auction_id, parcel_id, price):
    browser = chromium.Chromium(cert, width=1000, height=1200)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        flow = PurchaseFlow(page, site)

        await flow.log_in(user_name, password, expect_ok=True)

        auction_url = site + "/parcel_auction/" + auction_id
        await flow.load(auction_url)
        text = await flow.text()
        assert "Current price \u20ac" + price + " / " in text, text
        assert await canvas_colours(page, "price-plot-canvas") > 1, "the price curve canvas is one colour"
        await flow.shot(out_dir, "purchase_auction_page.png")

        await flow.click("#button-buy-now", lambda h: h == site + "/buy_parcel_with_paypal/" + auction_id)
        buy_lines = (await flow.text()).splitlines()
        assert "Current price: \u20ac" + price in buy_lines, buy_lines
        await flow.shot(out_dir, "purchase_buy_page.png")

        # CONTINUE: the checkout page sends its form on load; the fake PayPal shows the Pay button.
        await flow.click("input[name=commit]", lambda h: not h.startswith(site + "/"))
        fake_text = await flow.text()
        assert "Bad checkout" not in fake_text, fake_text
        assert await page.evaluate("!!document.getElementById('pay')"), fake_text
        await flow.shot(out_dir, "purchase_fake_paypal.png")

        await flow.click("#pay", lambda h: h.startswith(site + "/pdt_landing?tx="))
        links = await page.evaluate(
            "Array.from(document.querySelectorAll('.main a')).map(a => [a.getAttribute('href'), a.textContent])")
        order_links = [h for h, t in links if t == "View your order."]
        assert len(order_links) == 1 and re.fullmatch(r"/order/[0-9]+", order_links[0]), links
        assert ["/parcel/" + parcel_id, "View parcel details."] in links, links
        await flow.shot(out_dir, "purchase_thank_you.png")

        await flow.load(site + order_links[0])
        order_text = await flow.text()
        assert "payment confirmed: true" in order_text, order_text
        assert "payment amount: " + price + " EUR" in order_text, order_text
        await flow.shot(out_dir, "purchase_order_page.png")

        await flow.load(site + "/parcel/" + parcel_id)
        paragraphs = await page.evaluate("Array.from(document.querySelectorAll('p')).map(p => p.textContent)")
        assert "Owner: " + user_name in paragraphs, paragraphs

        await page.ws.close()
        print("ORDER " + order_links[0][len("/order/"):])
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:9]))
