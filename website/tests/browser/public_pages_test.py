"""Opens the public pages over TLS in headless Chromium and checks what a user meets.

Each page (the front page, a parcel page, the three parcel editing forms) must run no script but
the site's own "/files/" ones, and every hostile value must read back unchanged as text. As the
administrator on the parcel page, dismissing a confirmation must send nothing, and accepting one
must send its form. Screenshots of the front page and the parcel page are written as artefacts.

usage: public_pages_test.py BASE_URL CERT OWNER_COOKIE ADMIN_COOKIE HOSTILE OUT_DIR
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402
from page_helpers import click_and_answer, open_page, only_site_scripts, posts_to, set_cookie, text_of  # noqa: E402


async def run(base, cert, owner_cookie, admin_cookie, hostile, out_dir):
    origin = base
    browser = chromium.Chromium(cert, width=1000, height=1400)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")

        # The owner: front page, parcel page and the three editing forms.
        await set_cookie(page, origin, owner_cookie)
        await open_page(page, base + "/")
        await only_site_scripts(page, "/")
        assert await text_of(page, "document.querySelector('.root-event-title a').textContent") == "E" + hostile
        assert (await text_of(page, "document.querySelector('.root-event-description').textContent")) \
            == ("V" + hostile + "v" * 60)[:80] + "...", "event description"
        assert await text_of(page, "document.querySelector('#login a').textContent") == "O" + hostile
        with open(os.path.join(out_dir, "public_pages_root.png"), "wb") as f:
            f.write(await page.screenshot())

        await open_page(page, base + "/parcel/12")
        await only_site_scripts(page, "/parcel/12")
        assert await text_of(page, "document.querySelector('.msg').textContent") == "M" + hostile
        paragraphs = await page.evaluate("Array.from(document.querySelectorAll('p')).map(p => p.textContent)")
        assert "Description: D" + hostile in paragraphs, paragraphs
        assert "Owner: O" + hostile in paragraphs, paragraphs
        writers = [p for p in paragraphs if p.startswith("Writers: ")]
        assert writers == ["Writers: W" + hostile + " [Remove]"], writers
        with open(os.path.join(out_dir, "public_pages_parcel.png"), "wb") as f:
            f.write(await page.screenshot())

        await open_page(page, base + "/edit_parcel_description?parcel_id=12")
        await only_site_scripts(page, "edit description")
        assert await text_of(page, "document.querySelector('textarea[name=description]').value") == "D" + hostile

        await open_page(page, base + "/remove_parcel_writer?parcel_id=12&writer_id=8")
        await only_site_scripts(page, "remove writer")
        body = await text_of(page, "document.querySelector('.main').textContent")
        assert "remove the user W" + hostile + " as a writer" in body, body

        await open_page(page, base + "/add_parcel_writer?parcel_id=12&x=" + "%3Cscript%3E")
        await only_site_scripts(page, "add writer")
        assert await page.evaluate("!!document.querySelector('input[name=writer_name]')")

        # The administrator's confirmations.
        await set_cookie(page, origin, admin_cookie)
        await open_page(page, base + "/parcel/12")
        await only_site_scripts(page, "/parcel/12 as administrator")
        minted = "input[value='Mark parcel as NFT-minted']"
        question = await click_and_answer(page, minted, accept=False)
        assert question == "Are you sure you want to mark this parcel as NFT-minted?", question
        # A round trip to the server after the click: a form sent by it would have gone first.
        fetched = await page.send("Runtime.evaluate", expression="fetch('/files/confirm.js').then(r => r.status)",
                                  awaitPromise=True, returnByValue=True)
        assert fetched.get("result", {}).get("value") == 200, fetched
        assert await page.evaluate("document.title") == "Parcel #12"
        assert posts_to(page, "/admin_mark_parcel_as_nft_minted_post") == [], "a dismissed form was sent"

        question = await click_and_answer(page, "input[value='Retry parcel minting']", accept=True)
        assert question == "Are you sure you want to retry minting?", question
        await page.poll("location.pathname", lambda v: v == "/admin_retry_parcel_mint_post")
        assert len(posts_to(page, "/admin_retry_parcel_mint_post")) == 1
        assert posts_to(page, "/admin_mark_parcel_as_nft_minted_post") == []
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:7]))
