// Watches the web data directories and reloads the WebDataStore when they change.
#pragma once

#include "foundation/MessageableThread.h"
#include "website/WebDataStore.h"

// Not built yet: the thread only waits for its KillThreadMessage, dropping any other message.
class WebDataFileWatcherThread : public MessageableThread
{
public:
	explicit WebDataFileWatcherThread(const WebDataStoreRef& web_data_store);

	void threadMain() override;

private:
	WebDataStoreRef web_data_store;
};
