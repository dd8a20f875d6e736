// Sends the checkout's PayPal form as soon as the page has loaded, so that the buyer goes straight
// on to PayPal. The site's content-security policy allows no inline script.
window.addEventListener("load", function () {
	const form = document.getElementById("paypal_form");
	if (form) form.submit();
});
