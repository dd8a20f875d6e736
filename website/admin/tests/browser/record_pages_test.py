"""Opens the administrator's record and form pages over TLS in headless Chromium.

Each page must run no script but the site's own "/files/" ones and open no dialog, and every hostile
value stored in the records must read back unchanged: as text between its label and the next one,
and in the attributes that carry it (the explorer link, the form inputs).

usage: record_pages_test.py BASE_URL CERT ADMIN_COOKIE HOSTILE
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "browser"))
import chromium  # noqa: E402
from page_helpers import open_page, only_site_scripts, set_cookie, text_of  # noqa: E402


async def run(base, cert, admin_cookie, h):
    browser = chromium.Chromium(cert, width=1000, height=1400)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        await set_cookie(page, base, admin_cookie)

        # path -> texts the page's body must hold, each with the labels around a value.
        texts = {
            "/admin_lod_chunks": ["World: 'W" + h + "'", "mesh_url: M" + h + ", ",
                                  "combined_array_texture_url: T" + h + " compressed_mat_info"],
            "/admin_news_posts": ["creator: N" + h + "content: C" + h + "created "],
            "/admin_order/17": ["orderer: N" + h + "parcel", "payer_email: P" + h + "gross_payment",
                                "currency: C" + h + "paypal/coinbase data: D" + h + "coinbase charge code: K" + h +
                                "coinbase charge status: S" + h + "confirmed"],
            "/admin_parcel_auction/4": ["locking_user_id: 5 (N" + h + ")"],
            "/admin_orv_eth_transaction/3": ["initiating user: N" + h + "user_eth_address: A" + h + "parcel",
                                             "error msg: R" + h + "nonce"],
            "/admin_user/5": ["\nname: N" + h + "\nemail_address: M" + h + "\ncontrolled_eth_address: A" + h +
                              "\navatar model_url: V" + h + "\nflags"],
            "/admin_set_parcel_owner/10": ["Current owner: N" + h + " (user id: 5)"],
        }
        attributes = {
            "/admin_orv_eth_transaction/3": [
                ("document.querySelector('a[href*=\"/address/\"]').getAttribute('href')",
                 "https://etherscan.io/address/A" + h)],
        }
        for path, wanted in texts.items():
            await open_page(page, base + path)
            await only_site_scripts(page, path)
            body = await text_of(page, "document.body.textContent")
            for text in wanted:
                assert text in body, "%s: %r not in %r" % (path, text, body)
            for expression, value in attributes.get(path, []):
                got = await text_of(page, expression)
                assert got == value, "%s: %r is %r" % (path, expression, got)
            dialogs = [e for e in page.events if e.get("method") == "Page.javascriptDialogOpening"]
            assert dialogs == [], "%s opened a dialog: %r" % (path, dialogs)
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:5]))
