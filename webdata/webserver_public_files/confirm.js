// Asks the question of a submit button's data-confirm attribute before its form is sent, and
// cancels the sending on a no. The site's content-security policy allows no inline handlers.
document.addEventListener("click", function (event) {
	const button = event.target.closest ? event.target.closest("[data-confirm]") : null;
	if (button && !window.confirm(button.getAttribute("data-confirm"))) event.preventDefault();
});
