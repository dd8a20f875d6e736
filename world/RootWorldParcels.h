// The parcels of the root world that the server lays out itself: the initial layout of an empty
// root world, the later extensions of it, and the fixed hillside parcels. Generated parcels belong
// to the administrator (user id 0).
#pragma once

#include "foundation/Matrix2.h"
#include "foundation/PCG32.h"
#include "foundation/Vec2.h"
#include "world/PerWorldState.h"
#include "world/UID.h"

class WorldStateStore;

// Every layout generator starts from this state, so that layouts are the same on every start.
inline constexpr uint64_t ROOT_WORLD_PARCELS_RNG_STATE = 0x6147D0B53255FCB7ULL;
inline constexpr uint64_t ROOT_WORLD_PARCELS_RNG_INCREMENT = 3;

// Adds what is missing of the generated layout to the root world: the initial layout when it has
// no parcels, the central parcels or one of the extensions when its largest parcel id is 425, 953
// or 955, and every missing hillside parcel. Existing parcels are left alone. New parcels are
// queued for saving. Takes the store's mutex for its whole run.
void createParcels(WorldStateStore& store);

// Ten parcels, the base shapes of the initial layout transformed by matrix, with ids from next_id
// (advanced past them). REQUIRES: the world-state mutex is held.
void makeTransformedParcels(const Matrix2d& matrix, ParcelID& next_id, PerWorldState& world);

// A block of 3 x 3 cells of side cell_size from origin, less its centre and one middle edge cell
// picked by the next number of rng: seven parcels with heights -1 to top. Cells whose first
// vertex lies at x < -170, y >= 405 are not made, but their ids are used up all the same.
// REQUIRES: the world-state mutex is held.
void makeParcelBlock(const Vec2d& origin, PCG32& rng, ParcelID& next_id, PerWorldState& world, double cell_size,
                     double top);
