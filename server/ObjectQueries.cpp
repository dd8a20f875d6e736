/*
 * Finds a world's objects by grid cell or by box, then serialises them and sends them in segments.
 * Cell queries turn each position into the few cells that can hold it and look those up in a hash
 * set; cells whose bounds float32 cannot hold exactly are compared as boxes instead. The results
 * are plain pointers into the world, valid only while its objects stay there. Segment starts are
 * offsets into the very buffer that was filled, so both must be passed on together.
 */
#include "server/ObjectQueries.h"

#include "foundation/SocketBufferOutStream.h"
#include "networking/SocketInterface.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace
{

struct CellHash
{
	size_t operator()(const Vec3i& c) const
	{
		// The cast to 32 bits keeps a negative index from spreading its sign over the upper half.
		uint64_t h = (uint32_t)c.x;
		h = h * 0x9E3779B97F4A7C15ull ^ (uint32_t)c.y;
		h = h * 0x9E3779B97F4A7C15ull ^ (uint32_t)c.z;
		return (size_t)(h ^ (h >> 29));
	}
};

void axisBounds(int32_t c, float& lo, float& hi)
{
	// c + 1 in 64 bits: the cell next to INT32_MAX must not overflow.
	lo = QueryCellWidth * (float)c;
	hi = QueryCellWidth * (float)((int64_t)c + 1);
}

// Whether the float32 bounds on this axis are the exact multiples of 200; then membership can be
// decided from the position alone.
bool axisIsExact(int32_t c)
{
	float lo, hi;
	axisBounds(c, lo, hi);
	// Cell 671089 would start at 134217800, but float32 values there are 16 apart and miss it, so
	// the cell is not exact.
	return (double)lo == 200.0 * c && (double)hi == 200.0 * ((double)c + 1);
}

Vec3f positionAsFloat(const WorldObject& ob)
{
	return Vec3f((float)ob.pos.x, (float)ob.pos.y, (float)ob.pos.z);
}

bool inBox(const Vec3f& p, const Vec3f& min, const Vec3f& max)
{
	// Both ends count as inside, so a point on a shared face belongs to both cells. NaN fails
	// every comparison.
	return p.x >= min.x && p.y >= min.y && p.z >= min.z && p.x <= max.x && p.y <= max.y && p.z <= max.z;
}

// The exact-axis cell indices whose [200k, 200(k + 1)] holds v (at most two: on a shared face).
int candidateIndices(float v, int32_t out[3])
{
	int n = 0;
	// Written as a negation so that NaN is rejected too; the limit also keeps the conversion to
	// int64_t in range.
	if(!(std::fabs(v) < 1e12f)) return 0; // beyond every int32 cell
	const int64_t k0 = (int64_t)std::floor((double)v / 200.0);
	// The neighbours are tried for positions on a face: v = 400 gives k0 = 2, and both cell 1 (200
	// to 400) and cell 2 (400 to 600) hold it.
	for(int64_t k = k0 - 1; k <= k0 + 1; ++k)
	{
		if(k < INT32_MIN || k > INT32_MAX) continue;
		if((double)v >= 200.0 * (double)k && (double)v <= 200.0 * (double)(k + 1) && axisIsExact((int32_t)k))
			out[n++] = (int32_t)k;
	}
	return n;
}

} // namespace

void queryCellBounds(const Vec3i& cell, Vec3f& min_out, Vec3f& max_out)
{
	axisBounds(cell.x, min_out.x, max_out.x);
	axisBounds(cell.y, min_out.y, max_out.y);
	axisBounds(cell.z, min_out.z, max_out.z);
}

std::vector<WorldObject*> findObjectsInCells(const PerWorldState& world, const std::vector<Vec3i>& cells)
{
	std::unordered_set<Vec3i, CellHash> exact_cells;
	std::vector<std::pair<Vec3f, Vec3f>> other_boxes;
	exact_cells.reserve(cells.size());
	for(const Vec3i& c : cells)
	{
		if(axisIsExact(c.x) && axisIsExact(c.y) && axisIsExact(c.z))
			exact_cells.insert(c);
		else
		{
			Vec3f min, max;
			queryCellBounds(c, min, max);
			other_boxes.emplace_back(min, max);
		}
	}

	std::vector<WorldObject*> result;
	if(cells.empty()) return result;
	for(const auto& entry : world.objects)
	{
		WorldObject* ob = entry.second.ptr();
		const Vec3f p = positionAsFloat(*ob);
		if(!p.isFinite()) continue;

		bool found = false;
		int32_t xs[3], ys[3], zs[3];
		// An axis without candidates skips the later ones. At most two per axis means at most
		// eight lookups per object, however many exact cells were asked for.
		const int nx = candidateIndices(p.x, xs);
		const int ny = nx ? candidateIndices(p.y, ys) : 0;
		const int nz = ny ? candidateIndices(p.z, zs) : 0;
		for(int i = 0; i < nx && !found; ++i)
			for(int j = 0; j < ny && !found; ++j)
				for(int k = 0; k < nz && !found; ++k)
					found = exact_cells.count(Vec3i(xs[i], ys[j], zs[k])) != 0;
		for(size_t b = 0; b < other_boxes.size() && !found; ++b)
			found = inBox(p, other_boxes[b].first, other_boxes[b].second);
		if(found) result.push_back(ob);
	}
	return result;
}

std::vector<WorldObject*> findObjectsInCellsDirect(const PerWorldState& world, const std::vector<Vec3i>& cells)
{
	std::vector<std::pair<Vec3f, Vec3f>> boxes(cells.size());
	// Compares each object with the boxes one by one, so the cost grows with objects times cells.
	for(size_t i = 0; i < cells.size(); ++i)
		queryCellBounds(cells[i], boxes[i].first, boxes[i].second);

	std::vector<WorldObject*> result;
	for(const auto& entry : world.objects)
	{
		const Vec3f p = positionAsFloat(*entry.second);
		for(const auto& box : boxes)
			if(inBox(p, box.first, box.second))
			{
				result.push_back(entry.second.ptr());
				// Stops at the first hit, so an object on a shared face is listed once.
				break;
			}
	}
	return result;
}

std::vector<WorldObject*> findObjectsInAABBByDistance(const PerWorldState& world, const Vec3f& min, const Vec3f& max,
                                                      const Vec3d& camera_pos)
{
	std::vector<std::pair<double, WorldObject*>> found;
	found.reserve(16384);
	for(const auto& entry : world.objects)
	{
		const Vec3f p = positionAsFloat(*entry.second);
		// The box test uses the float32 position, but the distance uses the stored double one.
		// Squared distances sort the same way without a square root.
		if(p.isFinite() && inBox(p, min, max))
			found.emplace_back((entry.second->pos - camera_pos).length2(), entry.second.ptr());
	}
	// Nearest first; equal distances are ordered by UID so that the result does not depend on the
	// sort.
	std::sort(found.begin(), found.end(),
	          [](const auto& a, const auto& b)
	          { return a.first < b.first || (a.first == b.first && a.second->uid < b.second->uid); });

	std::vector<WorldObject*> result(found.size());
	for(size_t i = 0; i < found.size(); ++i)
		result[i] = found[i].second;
	return result;
}

std::vector<size_t> appendObjectInitialSends(const std::vector<WorldObject*>& objects, uint32_t protocol_version,
                                             SocketBufferOutStream& out)
{
	std::vector<size_t> starts;
	starts.reserve(512);
	// The buffer may already hold bytes; the first segment starts after them.
	starts.push_back(out.buf.size());
	ProtocolMsg::ObjectInitialSend m;
	for(WorldObject* ob : objects)
	{
		m.object = ob;
		Protocol::writeMessage(out, m, protocol_version);
		// Cuts only between messages: with messages of 1500 bytes, the third brings the segment to
		// 4500 and the next one starts there.
		if(out.buf.size() - starts.back() > 4095) starts.push_back(out.buf.size());
	}
	// With no objects the single start stays, and writeInSegments then writes nothing but still
	// flushes once.
	if(starts.size() > 1 && starts.back() == out.buf.size()) starts.pop_back(); // no empty last segment
	return starts;
}

void writeInSegments(SocketInterface& socket, const std::vector<uint8_t>& bytes, const std::vector<size_t>& starts)
{
	for(size_t i = 0; i < starts.size(); ++i)
	{
		// The last segment runs to the end of the buffer, so bytes appended after the starts were
		// made go out with it.
		const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
		if(end > starts[i]) socket.writeData(bytes.data() + starts[i], end - starts[i]);
		socket.flush();
	}
}
