#include "website/admin/AdminActionFrame.h"

namespace AdminActions
{

Parcel& findRootParcelOrThrow(WorldStateStore& world_state, uint64_t parcel_id)
{
	const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
	// Ids past the 32-bit range name no parcel rather than a truncated one.
	const auto it = parcel_id <= 0xFFFFFFFFull ? root->parcels.find((ParcelID)parcel_id) : root->parcels.end();
	if(it == root->parcels.end()) throw quelm::Exception("Couldn't find parcel");
	return *it->second;
}

} // namespace AdminActions
