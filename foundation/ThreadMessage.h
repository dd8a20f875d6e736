// Messages passed between threads through their queues.
#pragma once

#include "foundation/ThreadSafeRefCounted.h"

#include <string>

// Base of all thread messages; receivers tell message classes apart by their dynamic type. One
// message object may sit in several queues at once (its count is atomic).
class ThreadMessage : public ThreadSafeRefCounted
{
public:
	~ThreadMessage() override = default;

	virtual std::string typeName() const { return "ThreadMessage"; }
};

// Asks a MessageableThread to end its loop.
class KillThreadMessage : public ThreadMessage
{
public:
	std::string typeName() const override { return "KillThreadMessage"; }
};
