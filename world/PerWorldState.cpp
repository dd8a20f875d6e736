#include "world/PerWorldState.h"

PerWorldState::PerWorldState() = default;

PerWorldState::~PerWorldState()
{
	// In the documented order: the dirty sets first, the settings last (with the object).
	db_dirty_lod_chunks.clear();
	db_dirty_parcels.clear();
	db_dirty_world_objects.clear();
	lod_chunks.clear();
	avatars.clear();
	changed_objects.clear();
	objects.clear();
	parcels.clear();
}
