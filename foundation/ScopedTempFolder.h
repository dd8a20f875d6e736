// A private folder for one job's files, made with mkdtemp in the temporary folder (a fixed name in a
// shared folder could be planted by another local user) and removed with its contents on every path.
#pragma once

#include <string>

class ScopedTempFolder
{
public:
	// Makes PlatformUtils::tempFolderPath() + "/" + name_prefix + six random characters. Throws
	// quelm::Exception "mkdtemp failed for '<template>': <reason>".
	explicit ScopedTempFolder(const std::string& name_prefix);
	// Removes the folder and what it holds; errors are ignored (a destructor must not throw).
	~ScopedTempFolder();

	ScopedTempFolder(const ScopedTempFolder&) = delete;
	ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

	std::string path;
};
