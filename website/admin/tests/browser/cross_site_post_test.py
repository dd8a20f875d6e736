"""Posts the read-only switch to the site from a page in headless Chromium, logged in as the
administrator through the site's own log-in action (so the browser keeps the site's real cookie).

FROM is "cross" (a page of http://127.0.0.1 on another port, served here) or "same" (the site's
own page at /files/admin_form.html). Either page posts its form on load; the script waits for the
refused post's page (cross) or the redirect to "/admin" (same), prints the body the browser
shows, then "DONE".

usage: cross_site_post_test.py SITE_URL CERT USERNAME PASSWORD FORM_HTML FROM
Any failure raises (exit status 1).
"""

import asyncio
import http.server
import json
import sys
import os
import threading

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../tests/browser"))
import chromium  # noqa: E402


def serve_other_site(html):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = html.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


async def open_page(page, url):
    await page.send("Page.navigate", url=url)
    await page.poll("document.readyState === 'complete' && location.href", lambda v: v == url)


async def run(site, cert, username, password, form_html, origin_kind):
    other = serve_other_site(form_html)
    browser = chromium.Chromium(cert)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        # Log in from the site's own page; the session cookie comes from the server's reply.
        await open_page(page, site + "/files/admin_form.html")
        result = await page.send(
            "Runtime.evaluate", returnByValue=True, awaitPromise=True, expression=
            "fetch('/login_post', {method: 'POST', headers: {'Content-Type': "
            "'application/x-www-form-urlencoded'}, body: %s, redirect: 'manual'}).then(r => r.type)"
            % json.dumps("username=%s&password=%s&return=/" % (username, password)))
        status = result.get("result", {}).get("value")
        assert status == "opaqueredirect", "log-in did not redirect: %r" % status
        # Refused, the post's own URL shows the reply; done, its redirect leads to "/admin".
        if origin_kind == "cross":
            start = "http://127.0.0.1:%d/attack.html#go" % other.server_address[1]
            target = site + "/admin_set_read_only_mode_post"
        else:
            start = site + "/files/admin_form.html#go"
            target = site + "/admin"
        await page.send("Network.enable")
        await open_page(page, "about:blank")
        await page.send("Page.navigate", url=start)
        try:
            await page.poll("document.readyState === 'complete' && location.href", lambda v: v == target)
        except TimeoutError:
            for e in page.events:
                if e.get("method", "").startswith("Network.loading") or e.get("method") == "Network.responseReceived":
                    print("EVENT", json.dumps(e)[:600])
            raise
        body = await page.evaluate("document.body ? document.body.innerText : ''")
        print("BODY " + body)
        print("DONE")
    finally:
        browser.close()
        other.shutdown()


def main():
    site, cert, username, password, form_path, origin_kind = sys.argv[1:7]
    with open(form_path) as f:
        form_html = f.read()
    asyncio.run(asyncio.wait_for(run(site, cert, username, password, form_html, origin_kind), 240))


if __name__ == "__main__":
    main()
