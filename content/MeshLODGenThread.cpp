#include "content/MeshLODGenThread.h"

MeshLODGenThread::MeshLODGenThread(const WorldStateStoreRef& world_state_) : world_state(world_state_) {}

void MeshLODGenThread::threadMain()
{
	for(;;)
		if(queue.dequeue().isType<KillThreadMessage>()) return;
}
