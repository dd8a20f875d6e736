// The record of one resource URL: where its file lives in the resource directory, who uploaded
// it, and whether the file is present.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <cstdint>
#include <string>

class InStream;
class OutStream;

inline constexpr size_t RESOURCE_MAX_STRING_LENGTH = 20000;

// Fields are guarded by the ResourceManager's mutex while the record is in its table (the loader
// and start-up code fill records before other threads run).
class Resource : public ThreadSafeRefCounted
{
public:
	enum State : uint32_t
	{
		State_NotPresent = 0,
		State_Present = 2 // the file exists in the resource directory
	};

	Resource();
	Resource(const std::string& URL, const std::string& local_path, uint32_t state, UserID owner_id);

	// resource_dir + "/" + local_path.
	std::string localPathUnderDir(const std::string& resource_dir) const;
	bool isPresent() const { return state == State_Present; }

	// Reads the stored form into this record and returns the version read; a version above 4
	// throws "Resource readFromStream: Unsupported version N, expected 4.".
	uint32_t readFromStream(InStream& stream);
	// Writes the stored form, version 4.
	void writeToStream(OutStream& stream) const;

	std::string URL;
	UserID owner_id;
	DatabaseKey database_key; // not stored
	uint32_t state;           // a State
	std::string local_path;   // file name relative to the resource directory
};

using ResourceRef = RefCountedPtr<Resource>;
