"""A new user's account flow in headless Chromium, typing into the site's real forms and clicking
their buttons: sign up, log out, a wrong password, log in, change the password, log out, a reset by
e-mail (the mail reaches a scripted SMTP peer run by the calling test), the link from the mail, the
new password, and the old password and used link failing. Along the way: the session cookie's
flags, a hostile user name and secret shown unchanged with no script but the site's own files, and
two screenshots.

usage: account_flow_test.py SITE_URL CERT WORK_DIR USER_NAME
WORK_DIR: the exchange with the calling test: this writes "want_mail" and waits for "mail_ready",
then waits for "mail.txt" (the mail as the peer received it); it writes "old_cookie" (the cookie
value of the first session, ended by the log-out) and the screenshots "login_page.png" and
"account_message.png".
Prints "PASS" on success; any failure raises (exit status 1).
"""

import asyncio
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import chromium  # noqa: E402

WAIT_S = 60


async def wait_for_file(path, timeout_s=WAIT_S):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        await asyncio.sleep(0.05)
    raise TimeoutError("no file " + path)


class Flow:
    def __init__(self, page, site):
        self.page, self.site = page, site

    async def load(self, url):
        await self.page.evaluate("window.flow_old_document = true")
        await self.page.send("Page.navigate", url=url)
        await self.settled(lambda href: href == url)

    async def settled(self, href_ok):
        """Waits until a new document (one without the mark) at a wanted address has loaded."""
        await self.page.poll("[location.href, document.readyState, !!window.flow_old_document]",
                             lambda v: v is not None and href_ok(v[0]) and v[1] == "complete" and not v[2],
                             WAIT_S)
        await self.only_site_scripts()

    async def type_into(self, selector, text):
        found = await self.page.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return false; e.focus(); e.value = '';"
            " return true; })()" % json.dumps(selector))
        assert found, "no element " + selector
        await self.page.send("Input.insertText", text=text)
        value = await self.page.evaluate("document.querySelector(%s).value" % json.dumps(selector))
        assert value == text, "typed %r, field holds %r" % (text, value)

    async def click(self, selector, href_ok):
        box = await self.page.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return null; e.scrollIntoView();"
            " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"
            % json.dumps(selector))
        assert box, "no element " + selector
        await self.page.evaluate("window.flow_old_document = true")
        for kind in ("mousePressed", "mouseReleased"):
            await self.page.send("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                                 clickCount=1)
        await self.settled(href_ok)

    async def text(self):
        return await self.page.evaluate("document.body ? document.body.innerText : ''")

    async def only_site_scripts(self):
        """Every page of the flow holds no script but the site's public files."""
        srcs = await self.page.evaluate("Array.from(document.scripts).map(s => s.getAttribute('src'))")
        assert all(s is not None and s.startswith("/files/") for s in srcs), "scripts: %r" % (srcs,)

    async def log_in(self, name, password, expect_ok):
        await self.load(self.site + "/login?return=/account")
        await self.type_into("#username", name)
        await self.type_into("#current-password", password)
        if expect_ok:
            await self.click("input[type=submit][value='Log in']", lambda h: h == self.site + "/account")
        else:
            await self.click("input[type=submit][value='Log in']", lambda h: "/login?msg=" in h)
            assert "Invalid username or password, please try again." in await self.text()

    async def log_out(self):
        await self.load(self.site + "/account")
        await self.click("#login input[value='Log out']", lambda h: h == self.site + "/")
        assert await self.session_cookie() is None, "the log-out left the cookie"

    async def session_cookie(self):
        cookies = (await self.page.send("Network.getCookies", urls=[self.site + "/"]))["cookies"]
        found = [c for c in cookies if c["name"] == "site-b"]
        return found[0] if found else None


async def run(site, cert, work_dir, user_name):
    browser = chromium.Chromium(cert)
    try:
        page = await chromium.Page.connect(browser.page_websocket_url())
        await page.send("Page.enable")
        await page.send("Network.enable")
        flow = Flow(page, site)

        # 1. Sign up: the first user is the administrator.
        await flow.load(site + "/signup?return=/account")
        await flow.type_into("#username", user_name)
        await flow.type_into("#email", "newcomer@example.test")
        await flow.type_into("#new-password", "first password")
        await flow.click("input[type=submit][value='Sign Up']", lambda h: h == site + "/account")
        text = await flow.text()
        assert "Admin page" in text, text
        assert ("You are logged in as " + user_name) in text, text
        title = await page.evaluate("document.title")
        assert title == user_name, "title %r" % (title,)
        cookie = await flow.session_cookie()
        assert cookie and cookie["httpOnly"] and cookie["secure"] and cookie["sameSite"] == "Lax", cookie
        with open(os.path.join(work_dir, "old_cookie"), "w") as f:
            f.write(cookie["value"])

        # The hostile name as a secret's name and value, through the secrets form.
        await flow.load(site + "/secrets")
        await flow.type_into("#secret_name-id", user_name)
        await flow.type_into("#secret_value-id", user_name)
        await flow.click("#add-secret-button", lambda h: h == site + "/secrets")
        listed = await page.evaluate("Array.from(document.querySelectorAll('.main p')).map(p => p.textContent)")
        assert (user_name + ": " + user_name) in listed, listed
        hidden = await page.evaluate("document.querySelector('input[type=hidden][name=secret_name]').value")
        assert hidden == user_name, hidden
        assert "Secret added." in await flow.text()

        # 2. Log out.
        await flow.log_out()

        # 3. A wrong password: the message, on the log-in page.
        await flow.log_in(user_name, "wrong password", expect_ok=False)
        with open(os.path.join(work_dir, "login_page.png"), "wb") as f:
            f.write(await page.screenshot())

        # 4. Log in, change the password (the account page shows the one-shot message), log out.
        await flow.log_in(user_name, "first password", expect_ok=True)
        await flow.load(site + "/change_password")
        await flow.type_into("#current-password", "first password")
        await flow.type_into("#new-password", "second password")
        await flow.click("input[type=submit][value='Set new password']", lambda h: h == site + "/account")
        assert "New password set." in await flow.text()
        with open(os.path.join(work_dir, "account_message.png"), "wb") as f:
            f.write(await page.screenshot())
        await flow.load(site + "/account")
        assert "New password set." not in await flow.text(), "the message came twice"
        await flow.log_out()

        # 5. A reset by e-mail address.
        await flow.load(site + "/reset_password")
        with open(os.path.join(work_dir, "want_mail"), "w") as f:
            f.write("1")
        await wait_for_file(os.path.join(work_dir, "mail_ready"))
        await flow.type_into("#username", "newcomer@example.test")
        await flow.click("input[type=submit][value='Reset password']", lambda h: "/reset_password?msg=" in h)
        assert "Email sent" in await flow.text()
        mail = await wait_for_file(os.path.join(work_dir, "mail.txt"))
        match = re.search(r"https://\S+/reset_password_email\?token=\S+", mail)
        assert match, "no link in the mail: %r" % (mail,)
        link = match.group(0)

        # 6. The link, a new password, and a log-in with it; the old password and the link fail.
        await flow.load(link)
        await flow.type_into("input[name=password]", "third password")
        await flow.click("input[type=submit][value='Set new password']", lambda h: "/login?msg=" in h)
        assert "New password set" in await flow.text()
        await flow.log_in(user_name, "third password", expect_ok=True)
        await flow.log_out()
        await flow.log_in(user_name, "second password", expect_ok=False)
        await flow.load(link)
        assert "Sorry, that reset token is invalid." in await flow.text()
        await page.ws.close()
    finally:
        browser.close()
    print("PASS")


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:5]))
