/*
 * Fills the root world with its generated parcels under one hold of the world-state mutex. The
 * largest parcel id tells which stage the world has reached: an empty map gets the initial layout,
 * the id tests then add the central parcels, two single parcels or the north district, and the
 * hillside parcels come last, each checked by its own id. The layouts share one helper that builds
 * a parcel and one that puts it in the map and queues it for saving. Ids and random numbers are
 * drawn in a fixed order, so reordering loops or draws renumbers or reshapes parcels.
 */
#include "world/RootWorldParcels.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

namespace
{
// The shapes that the initial layout repeats under each of its eight transforms.
struct BaseShape
{
	// Corner v of a shape is (a[v], b[v]): a holds the x values and b the y values.
	int a[4];
	int b[4];
};

// Shape 2 is a triangle: its first two points are the same.
const BaseShape base_shapes[10] = {
    {{5, 25, 25, 5}, {50, 50, 70, 70}},       {{25, 45, 45, 25}, {50, 50, 70, 70}},
    {{45, 45, 65, 45}, {50, 50, 70, 70}},     {{5, 25, 25, 5}, {70, 70, 90, 90}},
    {{25, 45, 45, 25}, {70, 70, 90, 90}},     {{45, 65, 65, 45}, {70, 70, 90, 90}},
    {{45, 65, 65, 45}, {90, 90, 115, 115}},   {{5, 25, 25, 5}, {115, 115, 135, 135}},
    {{25, 45, 45, 25}, {115, 115, 135, 135}}, {{45, 65, 65, 45}, {115, 115, 135, 135}},
};

// The four quarter turns and their four mirror images. Mirroring reverses the corner order, so
// generated parcels do not share one winding direction. Under the swap of x and y, a full square
// in place of the triangle would overlap its own image, for instance at (55, 60).
const Matrix2d initial_layout_transforms[8] = {
    Matrix2d(1, 0, 0, 1),  Matrix2d(-1, 0, 0, 1),  Matrix2d(0, 1, 1, 0),   Matrix2d(0, 1, -1, 0),
    Matrix2d(1, 0, 0, -1), Matrix2d(-1, 0, 0, -1), Matrix2d(0, -1, -1, 0), Matrix2d(0, -1, 1, 0),
};

struct HillsideParcel
{
	ParcelID id;
	float x, y, z;
};

const HillsideParcel hillside_parcels[] = {
    {1386, -794.1f, -249.f, 109.06f}, {1387, -756.4f, -212.f, 90.38f},   {1388, -802.4f, -210.8f, 113.79f},
    {1389, -751.3f, -178.5f, 87.2f},  {1390, -765.9f, -138.f, 94.91f},   {1391, -735.1f, -108.6f, 77.71f},
    {1392, -780.8f, -85.2f, 101.63f}, {1393, -848.2f, -178.6f, 134.33f}, {1394, -815.6f, -151.f, 122.7f},
    {1395, -812.f, -46.f, 115.7f},    {1396, -750.f, 30.8f, 74.89f},     {1397, -777.f, 103.2f, 82.8f},
    {1398, -850.f, 9.7f, 123.f},      {1399, -853.f, -108.f, 137.5f},    {1400, -880.f, -35.f, 141.5f},
    {1401, -777.f, -306.f, 96.3f},    {1402, -685.f, -69.7f, 50.3f},     {1403, -777.f, 162.f, 76.3f},
    {1404, -795.7f, -378.f, 103.5f},  {1405, -745.f, -461.f, 79.05f},    {1406, -709.f, -370.f, 65.f},
    {1407, -666.f, -451.f, 45.8f},    {1408, -748.f, -512.f, 72.3f},     {1409, -704.f, -575.f, 48.2f},
    {1410, -699.f, -702.f, 19.5f},    {1411, -669.f, -512.f, 42.f},      {1412, -637.f, -555.f, 18.5f},
    {1413, -735.f, -641.f, 42.9f},
};

// The largest id of the initial layout; a root world that ends there lacks the central parcels.
inline constexpr ParcelID LAST_INITIAL_LAYOUT_PARCEL_ID = 425;
inline constexpr ParcelID NORTH_DISTRICT_FIRST_PARCEL_ID = 956;

PCG32 newLayoutGenerator()
{
	// Restarts from the same constants for each layout, so one layout's draws do not depend on
	// whether another ran before it.
	return PCG32(ROOT_WORLD_PARCELS_RNG_STATE, ROOT_WORLD_PARCELS_RNG_INCREMENT);
}

ParcelRef newGeneratedParcel(ParcelID id, const Vec2d verts[4], const Vec2d& zbounds)
{
	ParcelRef parcel = new Parcel();
	parcel->id = id;
	parcel->owner_id = 0;
	parcel->admin_ids = {0};
	parcel->writer_ids = {0};
	parcel->created_time = TimeAndRandomSource::now();
	parcel->all_writeable = false;
	parcel->flags = 0;
	for(int i = 0; i < 4; ++i)
		parcel->verts[i] = verts[i];
	parcel->zbounds = zbounds;
	// Must follow verts and zbounds, which the box is computed from.
	parcel->computeAABB();
	return parcel;
}

// Puts the parcel in place (replacing any parcel of its id) and queues it for saving.
void putInPlaceAndQueue(PerWorldState& world, const ParcelRef& parcel)
{
	world.parcels[parcel->id] = parcel;
	world.addParcelAsDBDirty(parcel);
}

ParcelID largestParcelID(const PerWorldState& world)
{
	// std::map keeps its keys sorted, so the last entry has the largest id. The 0 for an empty map
	// matches none of the id tests.
	return world.parcels.empty() ? 0 : world.parcels.rbegin()->first;
}

void addInitialLayout(PerWorldState& world)
{
	conPrint("Adding some parcels!");
	ParcelID next_id = 10;
	for(const Matrix2d& transform : initial_layout_transforms)
		makeTransformedParcels(transform, next_id, world); // ids 10 to 89

	// The 48 blocks below use 7 ids each, 90 to 425, which gives LAST_INITIAL_LAYOUT_PARCEL_ID.
	PCG32 rng = newLayoutGenerator();
	for(int i = -4; i <= 3; ++i)
		for(int j = -4; j <= 3; ++j)
		{
			// The 16 skipped blocks leave -135 to 135 free on both axes for the transformed
			// shapes; the blocks around them end at -145 or begin at 145.
			if(i >= -2 && i <= 1 && j >= -2 && j <= 1) continue; // the centre stays open
			makeParcelBlock(Vec2d(-275 + 70 * (i + 4), -275 + 70 * (j + 4)), rng, next_id, world, 20, 10);
		}
}

// The four parcels in the open centre of the initial layout, ids 426 to 429.
void addCentralParcels(PerWorldState& world)
{
	for(int k = 0; k < 4; ++k)
	{
		// k runs through the corners: 0 gives (-105, -105), 1 gives (105, -105), 2 gives (-105,
		// 105) and 3 gives (105, 105).
		const double cx = (k % 2) * 210 - 105;
		const double cy = (k / 2) * 210 - 105;
		const Vec2d verts[4] = {Vec2d(cx + 30, cy + 30), Vec2d(cx - 30, cy + 30), Vec2d(cx - 30, cy - 30),
		                        Vec2d(cx + 30, cy - 30)};
		putInPlaceAndQueue(world, newGeneratedParcel(LAST_INITIAL_LAYOUT_PARCEL_ID + 1 + k, verts, Vec2d(-2, 20)));
	}
}

void addParcels954And955(PerWorldState& world)
{
	// Together these cover x from -275 to -170 and y from 415 to 520. makeParcelBlock drops cells
	// that start left of -170 at y 405 or above, which keeps the north district off them: its row
	// at y 399 ends at 413, but the next would reach 427.
	const Vec2d verts_954[4] = {Vec2d(-275, 415), Vec2d(-222.5, 415), Vec2d(-222.5, 520), Vec2d(-275, 520)};
	const Vec2d verts_955[4] = {Vec2d(-222.5, 415), Vec2d(-170, 415), Vec2d(-170, 520), Vec2d(-222.5, 520)};
	putInPlaceAndQueue(world, newGeneratedParcel(954, verts_954, Vec2d(-2, 50)));
	putInPlaceAndQueue(world, newGeneratedParcel(955, verts_955, Vec2d(-2, 50)));
}

void addNorthDistrict(WorldStateStore& store, PerWorldState& world)
{
	conPrint("Adding north district parcels!");
	// The loops below fill 38 blocks of 7 ids, 956 to 1221, which stays below the hillside ids.
	ParcelID next_id = NORTH_DISTRICT_FIRST_PARCEL_ID;
	PCG32 rng = newLayoutGenerator();
	for(int i = 0; i <= 10; ++i)
		for(int j = 0; j <= 3; ++j)
		{
			// Blocks left open for roads and squares.
			if((i == 1 || i == 3 || i == 7) && j == 1) continue;
			if(i == 5 && (j == 0 || j == 2)) continue;
			if(i == 9 && j == 2) continue;

			// Drawn before makeParcelBlock makes its own draw, and not for skipped blocks, so
			// another order would change later heights and open cells. A draw of 0.5 gives 19.
			const float top = 15.0f + 8.0f * rng.unitRandom();
			makeParcelBlock(Vec2d(50 * i - 275, 50 * j + 335), rng, next_id, world, 14, top);
		}
	store.setChanged();
	// Counts ids, dropped cells included.
	conPrint("Num parcels added: " + uint32ToString(next_id - NORTH_DISTRICT_FIRST_PARCEL_ID));
}

void addMissingHillsideParcels(WorldStateStore& store, PerWorldState& world)
{
	PCG32 rng = newLayoutGenerator();
	// Parcels already in the map are left as they are, so a repeated call adds only the absent
	// ids.
	for(const HillsideParcel& row : hillside_parcels)
	{
		if(world.parcels.count(row.id)) continue; // draws no number: later sizes shift

		// For id 1386 and a draw of 0.5 the size is 26: x runs from -794.1 to -768.1, y from -256
		// to -230 and z from 89.06 to 117.06.
		const float size = 22.0f + 8.0f * rng.unitRandom();
		const double x = row.x;
		const double y_min = row.y - 7.0f;
		const Vec2d verts[4] = {Vec2d(x, y_min), Vec2d(x + size, y_min), Vec2d(x + size, y_min + size),
		                        Vec2d(x, y_min + size)};
		putInPlaceAndQueue(world, newGeneratedParcel(row.id, verts, Vec2d(row.z - 20.0f, row.z + 8.0f)));
		store.setChanged();
		conPrint("Added hillside parcel with UID " + uint32ToString(row.id));
	}
}
} // namespace

void makeTransformedParcels(const Matrix2d& matrix, ParcelID& next_id, PerWorldState& world)
{
	for(const BaseShape& shape : base_shapes)
	{
		Vec2d verts[4];
		for(int v = 0; v < 4; ++v)
			verts[v] = matrix * Vec2d(shape.a[v], shape.b[v]);
		putInPlaceAndQueue(world, newGeneratedParcel(next_id++, verts, Vec2d(-1, 10)));
	}
}

void makeParcelBlock(const Vec2d& origin, PCG32& rng, ParcelID& next_id, PerWorldState& world, double cell_size,
                     double top)
{
	// One draw per block. The factor just below 4 keeps r at 3 even for a draw of 1; a draw of 0.6
	// gives about 2.4, so r is 2 and cell (1, 2) stays open.
	const int r = (int)((double)rng.unitRandom() * 3.9999); // 0 to 3: which middle edge cell stays open

	for(int i = 0; i < 3; ++i)
		for(int j = 0; j < 3; ++j)
		{
			if(i == 1 && j == 1) continue;
			if((r == 0 && i == 1 && j == 0) || (r == 1 && i == 2 && j == 1) || (r == 2 && i == 1 && j == 2) ||
			   (r == 3 && i == 0 && j == 1))
				continue;

			// Taken after the two open cells are skipped, so a block uses 7 ids.
			const ParcelID id = next_id++;
			const Vec2d verts[4] = {
			    Vec2d(origin.x + i * cell_size, origin.y + j * cell_size),
			    Vec2d(origin.x + (i + 1) * cell_size, origin.y + j * cell_size),
			    Vec2d(origin.x + (i + 1) * cell_size, origin.y + (j + 1) * cell_size),
			    Vec2d(origin.x + i * cell_size, origin.y + (j + 1) * cell_size),
			};
			// Land outside the map's north-west edge; the id stays used so later ids do not move.
			if(verts[0].x < -170 && verts[0].y >= 405) continue;

			putInPlaceAndQueue(world, newGeneratedParcel(id, verts, Vec2d(-1, top)));
		}
}

void createParcels(WorldStateStore& store)
{
	// Held to the end, so that the map cannot change between the id tests and the additions that
	// rest on them.
	WorldStateLock lock(store.mutex);
	RefCountedPtr<PerWorldState> root = store.getRootWorldState();
	PerWorldState& world = *root;

	// Runs before the largest id is read, so a new world goes on to the central parcels in the
	// same call.
	if(world.parcels.empty()) addInitialLayout(world);

	// Queued like every generated parcel: unsaved, they would be gone from the next start on, once
	// the larger hillside ids are saved.
	if(largestParcelID(world) == LAST_INITIAL_LAYOUT_PARCEL_ID) addCentralParcels(world);

	// Read once for both tests, so one call adds at most one of the two groups.
	const ParcelID m = largestParcelID(world);
	if(m == 953)
		addParcels954And955(world);
	else if(m == 955)
		addNorthDistrict(store, world);

	// Comes last because its ids start at 1386: added earlier, they would be the largest and none
	// of the id tests above would match.
	addMissingHillsideParcels(store, world);
}
