#include "content/DynamicTextureUpdaterThread.h"

DynamicTextureUpdaterThread::DynamicTextureUpdaterThread(ThreadSet* mesh_lod_gen_threads_,
                                                         const WorldStateStoreRef& world_state_)
    : mesh_lod_gen_threads(mesh_lod_gen_threads_), world_state(world_state_)
{
}

void DynamicTextureUpdaterThread::threadMain()
{
	for(;;)
		if(queue.dequeue().isType<KillThreadMessage>()) return;
}
