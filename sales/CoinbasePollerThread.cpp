#include "sales/CoinbasePollerThread.h"

CoinbasePollerThread::CoinbasePollerThread(const WorldStateStoreRef& world_state_) : world_state(world_state_) {}

void CoinbasePollerThread::threadMain()
{
	for(;;)
		if(queue.dequeue().isType<KillThreadMessage>()) return;
}
