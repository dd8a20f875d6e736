// Polls the Coinbase payment service for the state of parcel orders.
#pragma once

#include "foundation/MessageableThread.h"
#include "world/WorldStateStore.h"

// Not built yet: the thread only waits for its KillThreadMessage, dropping any other message.
class CoinbasePollerThread : public MessageableThread
{
public:
	explicit CoinbasePollerThread(const WorldStateStoreRef& world_state);

	void threadMain() override;

private:
	WorldStateStoreRef world_state;
};
