// Draws an auction's falling price on #price-plot-canvas from the page's hidden fields
// (NUM_DATAPOINTS, price_data, auction_start_time, auction_end_time, auction_cur_time and the two
// time texts), marks the current time, and shows the time and price under the pointer in
// #tooltip-canvas, with #selection-point-canvas as the marker on the curve.
(function () {
	function field(id) {
		const e = document.getElementById(id);
		return e ? e.textContent : "";
	}

	const plot = document.getElementById("price-plot-canvas");
	if (!plot || !plot.getContext) return;
	const num = parseInt(field("NUM_DATAPOINTS"), 10);
	const prices = field("price_data").split(",").map(Number);
	const start = Number(field("auction_start_time"));
	const end = Number(field("auction_end_time"));
	const now = Number(field("auction_cur_time"));
	if (!(num > 1) || prices.length !== num || !(end > start) || prices.some(isNaN)) return;

	const W = plot.width, H = plot.height;
	const left = 60, right = 15, top = 15, bottom = 40;
	const max_price = Math.max.apply(null, prices), min_price = Math.min(0, Math.min.apply(null, prices));
	const span = max_price > min_price ? max_price - min_price : 1;
	const xOf = (t) => left + ((t - start) / (end - start)) * (W - left - right);
	const yOf = (p) => top + (1 - (p - min_price) / span) * (H - top - bottom);
	const timeOf = (i) => start + ((end - start) * i) / (num - 1);

	const g = plot.getContext("2d");
	g.fillStyle = "#ffffff";
	g.fillRect(0, 0, W, H);

	// Axes and the price scale.
	g.strokeStyle = "#888888";
	g.lineWidth = 1;
	g.beginPath();
	g.moveTo(left, top);
	g.lineTo(left, H - bottom);
	g.lineTo(W - right, H - bottom);
	g.stroke();
	g.fillStyle = "#333333";
	g.font = "12px sans-serif";
	g.textAlign = "right";
	g.textBaseline = "middle";
	for (let k = 0; k <= 4; ++k) {
		const p = min_price + (span * k) / 4;
		g.fillText("\u20ac" + p.toFixed(0), left - 6, yOf(p));
	}
	g.textAlign = "left";
	g.textBaseline = "top";
	g.fillText(field("auction_start_time_str"), left, H - bottom + 8);
	g.textAlign = "right";
	g.fillText(field("auction_end_time_str"), W - right, H - bottom + 8);

	// Time already gone, then the curve.
	if (now > start) {
		g.fillStyle = "rgba(29, 58, 95, 0.12)";
		g.fillRect(left, top, Math.min(xOf(now), W - right) - left, H - top - bottom);
	}
	g.strokeStyle = "#1d3a5f";
	g.lineWidth = 2;
	g.beginPath();
	for (let i = 0; i < num; ++i) {
		const x = xOf(timeOf(i)), y = yOf(prices[i]);
		if (i === 0) g.moveTo(x, y);
		else g.lineTo(x, y);
	}
	g.stroke();

	const tip = document.getElementById("tooltip-canvas");
	const marker = document.getElementById("selection-point-canvas");
	if (marker && marker.getContext) {
		const m = marker.getContext("2d");
		m.fillStyle = "#c0392b";
		m.beginPath();
		m.arc(marker.width / 2, marker.height / 2, marker.width / 2, 0, 2 * Math.PI);
		m.fill();
		marker.style.position = "absolute";
		marker.style.display = "none";
		marker.style.pointerEvents = "none";
	}

	function showPoint(i) {
		const t = timeOf(i), x = xOf(t), y = yOf(prices[i]);
		if (tip && tip.getContext) {
			const c = tip.getContext("2d");
			c.clearRect(0, 0, tip.width, tip.height);
			c.fillStyle = "#333333";
			c.font = "13px sans-serif";
			c.textBaseline = "top";
			c.fillText(new Date(t * 1000).toUTCString(), 4, 6);
			c.fillText("Price: \u20ac" + prices[i].toFixed(2), 4, 30);
		}
		if (marker) {
			const r = plot.getBoundingClientRect();
			marker.style.left = window.scrollX + r.left + x - marker.width / 2 + "px";
			marker.style.top = window.scrollY + r.top + y - marker.height / 2 + "px";
			marker.style.display = "block";
		}
	}

	plot.addEventListener("mousemove", function (event) {
		const r = plot.getBoundingClientRect();
		const x = ((event.clientX - r.left) * W) / r.width;
		const f = (x - left) / (W - left - right);
		showPoint(Math.max(0, Math.min(num - 1, Math.round(f * (num - 1)))));
	});
	plot.addEventListener("mouseleave", function () {
		if (marker) marker.style.display = "none";
	});
})();
