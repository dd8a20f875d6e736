#include "content/ChunkGenThread.h"

ChunkGenThread::ChunkGenThread(const WorldStateStoreRef& world_state_) : world_state(world_state_) {}

void ChunkGenThread::threadMain()
{
	for(;;)
		if(queue.dequeue().isType<KillThreadMessage>()) return;
}
