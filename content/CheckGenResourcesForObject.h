// Asks the level-of-detail generator to check the generated resources of one object, after a
// resource it uses has been uploaded.
#pragma once

#include "foundation/ThreadMessage.h"
#include "world/UID.h"

class CheckGenResourcesForObject : public ThreadMessage
{
public:
	CheckGenResourcesForObject() = default;
	explicit CheckGenResourcesForObject(UID ob_uid_) : ob_uid(ob_uid_) {}

	std::string typeName() const override { return "CheckGenResourcesForObject"; }

	UID ob_uid = INVALID_UID;
};
