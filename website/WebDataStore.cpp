#include "website/WebDataStore.h"

#include "foundation/ConsoleOutput.h"

void WebDataStore::loadAndCompressFiles()
{
	conPrint("WebDataStore: loading web files failed: The web site is not built yet.");
}
