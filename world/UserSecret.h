// A named secret of a user (an API key, say), readable by that user's scripts.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <string>
#include <tuple>

inline constexpr size_t USER_SECRET_MAX_NAME_LENGTH = 1000;
inline constexpr size_t USER_SECRET_MAX_VALUE_LENGTH = 10000;

struct UserSecretKey
{
	UserID user_id = INVALID_USER_ID;
	std::string secret_name;

	// By user id, then by name bytes (unsigned; a prefix comes first).
	bool operator<(const UserSecretKey& o) const
	{
		return std::tie(user_id, secret_name) < std::tie(o.user_id, o.secret_name);
	}
	bool operator==(const UserSecretKey& o) const = default;
};

// The count is plain: secrets are only touched under the world-state mutex.
class UserSecret : public RefCounted
{
public:
	UserSecretKey key;
	std::string value; // never logged
	DatabaseKey database_key = NOT_SAVED_DATABASE_KEY;
};

using UserSecretRef = RefCountedPtr<UserSecret>;
