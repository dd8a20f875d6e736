#include "sales/OpenSeaPollerThread.h"

OpenSeaPollerThread::OpenSeaPollerThread(const WorldStateStoreRef& world_state_) : world_state(world_state_) {}

void OpenSeaPollerThread::threadMain()
{
	for(;;)
		if(queue.dequeue().isType<KillThreadMessage>()) return;
}
