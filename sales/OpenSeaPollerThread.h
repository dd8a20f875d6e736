// Polls OpenSea for parcel token sales.
#pragma once

#include "foundation/MessageableThread.h"
#include "world/WorldStateStore.h"

// Not built yet: the thread only waits for its KillThreadMessage, dropping any other message.
class OpenSeaPollerThread : public MessageableThread
{
public:
	explicit OpenSeaPollerThread(const WorldStateStoreRef& world_state);

	void threadMain() override;

private:
	WorldStateStoreRef world_state;
};
