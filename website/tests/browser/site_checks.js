// Run by the generic page under test: reports in body[data-result] what the browser saw.
(async function () {
	const result = {};
	const login = document.getElementById("login");
	result.css = getComputedStyle(login).color === "rgb(1, 2, 3)";
	try {
		const r = await fetch("/resource/thousand.bin", { headers: { Range: "bytes=5-9" } });
		result.range_status = r.status;
		result.range_body = await r.text();
	} catch (e) {
		result.range_status = String(e);
	}
	result.tile_width = await new Promise((resolve) => {
		const img = new Image();
		img.onload = () => resolve(img.naturalWidth);
		img.onerror = () => resolve(-1);
		img.src = "/tile?x=0&y=0&z=0";
	});
	document.body.setAttribute("data-result", JSON.stringify(result));
})();
