/*
 * Maps resource URLs to records and decides which file in the resource directory each one uses. A
 * lookup that may create a record turns the URL into a file name, checks the disk for that file
 * and keeps the result, so the name is worked out once and later calls read it from the record.
 * Methods here that use the table hold the mutex, and the Locked helper relies on its caller for
 * that. The naming functions change no shared state.
 */
#include "world/ResourceManager.h"

#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"

#include <xxhash.h>

namespace
{

bool isASCIILetterOrDigit(char c)
{
	// Plain ranges, because isalnum depends on the locale and could change the generated names.
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lettersAndDigitsOnly(const std::string& s)
{
	std::string result = s;
	for(char& c : result)
		if(!isASCIILetterOrDigit(c)) c = '_';
	return result;
}

void throwNoFileName(const std::string& URL)
{
	throw quelm::Exception("Resource URL '" + URL + "' has no local file name.");
}

} // namespace

ResourceManager::ResourceManager(const std::string& resource_dir_) : resource_dir(resource_dir_) {}

void ResourceManager::addResource(const ResourceRef& resource)
{
	Lock lock(mutex);
	resource_for_url[resource->URL] = resource;
}

ResourceRef ResourceManager::findResourceForURL(const std::string& URL)
{
	Lock lock(mutex);
	const auto it = resource_for_url.find(URL);
	return it == resource_for_url.end() ? ResourceRef() : it->second;
}

ResourceRef ResourceManager::findOrCreateResourceForURLLocked(const std::string& URL)
{
	// An existing record is returned untouched. The disk is not checked again, so a file that
	// appears later counts only once something sets the record's state.
	const auto it = resource_for_url.find(URL);
	if(it != resource_for_url.end()) return it->second;

	const std::string local_path = computeLocalPathForURL(URL);
	// An empty local path would name the resource directory itself, which is not a resource file.
	const bool present = !local_path.empty() && FileUtils::fileExists(resource_dir + "/" + local_path);
	ResourceRef resource =
	    new Resource(URL, local_path, present ? Resource::State_Present : Resource::State_NotPresent, INVALID_USER_ID);
	resource_for_url[URL] = resource;
	return resource;
}

ResourceRef ResourceManager::findOrCreateResourceForURL(const std::string& URL)
{
	Lock lock(mutex);
	return findOrCreateResourceForURLLocked(URL);
}

bool ResourceManager::isResourcePresentForURL(const std::string& URL)
{
	Lock lock(mutex);
	const auto it = resource_for_url.find(URL);
	return it != resource_for_url.end() && it->second->state == Resource::State_Present;
}

std::string ResourceManager::presentLocalPathForURL(const std::string& URL)
{
	Lock lock(mutex);
	const auto it = resource_for_url.find(URL);
	if(it == resource_for_url.end() || it->second->state != Resource::State_Present) return std::string();
	return localPathForResource(*it->second);
}

std::string ResourceManager::localPathForURL(const std::string& URL)
{
	Lock lock(mutex);
	return localPathForResource(*findOrCreateResourceForURLLocked(URL));
}

std::string ResourceManager::localPathForResource(const Resource& resource) const
{
	return resource.localPathUnderDir(resource_dir);
}

void ResourceManager::markResourcePresentForURL(const std::string& URL)
{
	try
	{
		Lock lock(mutex);
		ResourceRef resource = findOrCreateResourceForURLLocked(URL);
		// A URL such as ".." throws here, with its new record left in the table as
		// State_NotPresent.
		if(resource->local_path.empty()) throwNoFileName(URL);
		resource->state = Resource::State_Present;
	}
	catch(FileUtils::FileUtilsExcep& e)
	{
		throw quelm::Exception(e.what());
	}
}

void ResourceManager::copyFileIntoResourceDir(const std::string& source_path, const std::string& URL)
{
	try
	{
		std::string dest_path;
		{
			// The first hold only settles the destination, copied into a local string because the
			// record must not be read after the mutex is released.
			Lock lock(mutex);
			ResourceRef resource = findOrCreateResourceForURLLocked(URL);
			if(resource->local_path.empty()) throwNoFileName(URL);
			dest_path = localPathForResource(*resource);
		}

		// Not under the mutex: copying may take a while.
		if(!FileUtils::fileExists(dest_path)) FileUtils::copyFile(source_path, dest_path);

		{
			// Looks the record up again, since addResource may have replaced it during the copy. A
			// failed copy throws before this point, so the state is not touched.
			Lock lock(mutex);
			findOrCreateResourceForURLLocked(URL)->state = Resource::State_Present;
		}
	}
	catch(FileUtils::FileUtilsExcep& e)
	{
		throw quelm::Exception(e.what());
	}
}

std::string ResourceManager::computeLocalPathForURL(const std::string& URL) const
{
	const std::string escaped = escapeURLForFileName(URL);
	// URLs are chosen by clients: "." and ".." would name the resource directory and its parent.
	if(escaped == "." || escaped == "..") return std::string();

	// The 1 is the '/' between directory and name. With a 20-byte directory, an escaped name of
	// 238 bytes makes a path of 259 and is kept; one of 239 makes 260 and is hashed.
	if(resource_dir.size() + 1 + escaped.size() < RESOURCE_MAX_PATH_LENGTH) return escaped;
	return hashedResourceFileName(URL);
}

std::string ResourceManager::escapeURLForFileName(const std::string& URL)
{
	std::string result;
	result.reserve(URL.size());
	for(char c : URL)
	{
		if(isASCIILetterOrDigit(c) || c == '_' || c == '.')
			result.push_back(c);
		else
		{
			result.push_back('_');
			// The int8_t cast fixes the sign: where plain char is unsigned, 0xC3 would otherwise
			// give 195 instead of -61, and so another file name.
			result += int32ToString((int32_t)(int8_t)c);
		}
	}
	return result;
}

std::string ResourceManager::hashedResourceFileName(const std::string& URL)
{
	// The seed is part of the naming: with another one, a URL without a record would no longer
	// find its file already on disk.
	const uint64_t hash = XXH64(URL.data(), URL.size(), /*seed=*/1);
	const std::string escaped = escapeURLForFileName(URL);
	const size_t dot = escaped.rfind('.');
	// Taken from the escaped name, so it holds no '/': "a.png?v=1" gives "png_63v_611". Without a
	// dot it is empty and the file name ends in ".".
	const std::string extension = dot == std::string::npos ? std::string() : escaped.substr(dot + 1);
	return StringUtils::formatUInt64Hex(hash) + "." + extension;
}

std::string ResourceManager::makeHashedResourceURL(const std::string& base_name, const std::string& extension,
                                                   uint64_t hash)
{
	// Only the base name is rewritten. The extension goes in as given, so callers pass it without
	// its dot.
	return lettersAndDigitsOnly(base_name) + "_" + uint64ToString(hash) + "." + extension;
}

std::string ResourceManager::makeHashedResourceURLForPath(const std::string& path, uint64_t hash)
{
	const std::string file_name = FileUtils::getFileNameFromPath(path);
	// The extension of the file name: a dot in a directory name must not bring a '/' into the URL.
	const size_t dot = file_name.rfind('.');
	const std::string extension = dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
	// The base is the whole file name, extension included: "a.tar.gz" with hash 7 gives
	// "a_tar_gz_7.gz".
	return lettersAndDigitsOnly(file_name) + "_" + uint64ToString(hash) + "." + extension;
}
