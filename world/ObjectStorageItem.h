// One value that a server-side script stored for its object, kept across restarts.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

inline constexpr size_t OBJECT_STORAGE_MAX_KEY_LENGTH = 1000;
inline constexpr uint32_t OBJECT_STORAGE_MAX_DATA_SIZE = 65536;
inline constexpr uint64_t MAX_OBJECT_STORAGE_ITEMS_PER_OBJECT = 1000;

struct ObjectStorageKey
{
	UID ob_uid = INVALID_UID;
	std::string key;

	// By UID, then by key bytes (unsigned).
	bool operator<(const ObjectStorageKey& o) const { return std::tie(ob_uid, key) < std::tie(o.ob_uid, o.key); }
	bool operator==(const ObjectStorageKey& o) const = default;
};

// The count is plain: items are only touched under the world-state mutex.
class ObjectStorageItem : public RefCounted
{
public:
	ObjectStorageKey key;
	std::vector<uint8_t> data; // a serialised script value, opaque to the store
	DatabaseKey database_key = NOT_SAVED_DATABASE_KEY;
};

using ObjectStorageItemRef = RefCountedPtr<ObjectStorageItem>;
