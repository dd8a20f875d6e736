// The messages in which client workers hand user actions that scripts react to (using, touching,
// moving near to or away from an object, entering or leaving a parcel) to the main loop, which
// turns them into script events. Posted with Server::enqueueMessage.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"
#include "world/PerWorldState.h"
#include "world/UID.h"

// The fields of the four object events. The world reference keeps the world alive until the main
// loop has handled the message, even when the client has gone.
class UserObjectThreadMessage : public ThreadMessage
{
public:
	UID avatar_uid = INVALID_UID;
	PerWorldStateRef world;
	UID object_uid = INVALID_UID;
};

class UserUsedObjectThreadMessage : public UserObjectThreadMessage
{
};
class UserTouchedObjectThreadMessage : public UserObjectThreadMessage
{
};
class UserMovedNearToObjectThreadMessage : public UserObjectThreadMessage
{
};
class UserMovedAwayFromObjectThreadMessage : public UserObjectThreadMessage
{
};

class UserEnteredParcelThreadMessage : public ThreadMessage
{
public:
	UID avatar_uid = INVALID_UID;
	UserID user_id = INVALID_USER_ID; // the connection's logged-in user; INVALID_USER_ID when none
	PerWorldStateRef world;
	UID object_uid = INVALID_UID; // INVALID_UID when the entry concerns no object
	ParcelID parcel_id = INVALID_PARCEL_ID;
};

class UserExitedParcelThreadMessage : public ThreadMessage
{
public:
	UID avatar_uid = INVALID_UID;
	PerWorldStateRef world;
	UID object_uid = INVALID_UID;
	ParcelID parcel_id = INVALID_PARCEL_ID;
};
