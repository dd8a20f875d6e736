#include "website/WebDataFileWatcherThread.h"

WebDataFileWatcherThread::WebDataFileWatcherThread(const WebDataStoreRef& web_data_store_)
    : web_data_store(web_data_store_)
{
}

void WebDataFileWatcherThread::threadMain()
{
	for(;;)
		if(queue.dequeue().isType<KillThreadMessage>()) return;
}
