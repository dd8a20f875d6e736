// Builds the level-of-detail meshes and textures of objects' resources; asked through CheckGenResourcesForObject
// messages.
#pragma once

#include "foundation/MessageableThread.h"
#include "world/WorldStateStore.h"

// Not built yet: the thread only waits for its KillThreadMessage, dropping any other message.
class MeshLODGenThread : public MessageableThread
{
public:
	explicit MeshLODGenThread(const WorldStateStoreRef& world_state);

	void threadMain() override;

private:
	WorldStateStoreRef world_state;
};
