// Builds the level-of-detail chunks of the worlds.
#pragma once

#include "foundation/MessageableThread.h"
#include "world/WorldStateStore.h"

// Not built yet: the thread only waits for its KillThreadMessage, dropping any other message.
class ChunkGenThread : public MessageableThread
{
public:
	explicit ChunkGenThread(const WorldStateStoreRef& world_state);

	void threadMain() override;

private:
	WorldStateStoreRef world_state;
};
