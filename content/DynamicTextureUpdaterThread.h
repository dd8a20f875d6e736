// Refreshes the textures of objects whose texture comes from a changing outside source.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/ThreadSet.h"
#include "world/WorldStateStore.h"

// Not built yet: the thread only waits for its KillThreadMessage, dropping any other message.
class DynamicTextureUpdaterThread : public MessageableThread
{
public:
	// mesh_lod_gen_threads: the set whose level-of-detail generator gets the refreshed textures; not
	// owned, and must outlive the thread.
	DynamicTextureUpdaterThread(ThreadSet* mesh_lod_gen_threads, const WorldStateStoreRef& world_state);

	void threadMain() override;

private:
	ThreadSet* mesh_lod_gen_threads; // not owned
	WorldStateStoreRef world_state;
};
