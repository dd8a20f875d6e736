// The script-event reports 6500 to 6513: the thread messages they post on the Server's queue, and
// the main loop's attendee rule for a parcel entered during an event.
#include "server/tests/ObjectHandlersFixture.h"

#include "server/ThreadMessages.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ObjectTest;

namespace
{

// Waits up to TIMEOUT_S, since the worker posts from its own thread. A timeout is recorded with
// EXPECT because ASSERT cannot be used in a function that returns a value, so callers check their
// cast before using the message.
RefCountedPtr<ThreadMessage> nextEvent(Fixture& f)
{
	RefCountedPtr<ThreadMessage> m;
	EXPECT_TRUE(f.server.message_queue.dequeueWithTimeout(TIMEOUT_S, m));
	return m;
}

template <class Msg> void sendObjectEvent(ProtocolTestClient& c, UID uid)
{
	Msg m;
	m.uid = uid;
	c.send(m);
}

template <class Msg> void sendParcelEvent(ProtocolTestClient& c, UID uid, ParcelID parcel)
{
	Msg m;
	m.object_uid = uid;
	m.parcel_id = parcel;
	c.send(m);
}

// Takes exactly one message off the queue, so calls must follow the order in which the reports
// were sent. The local reference m has to outlive e, which points into the same message.
template <class ThreadMsg> void expectObjectEvent(Fixture& f, UID avatar, PerWorldState* world, UID uid)
{
	RefCountedPtr<ThreadMessage> m = nextEvent(f);
	auto* e = dynamic_cast<ThreadMsg*>(m.ptr());
	// A wrong type ends this helper but not the calling test, which goes on to the next message.
	ASSERT_TRUE(e) << typeid(ThreadMsg).name();
	EXPECT_EQ(e->avatar_uid, avatar);
	EXPECT_EQ(e->world.ptr(), world);
	EXPECT_EQ(e->object_uid, uid);
}

} // namespace

TEST(WorkerThreadScriptEventsTest, EachReportPostsOneMessageWithTheConnectionsState)
{
	for(const std::string& user : {std::string("dave"), Anonymous})
	{
		SCOPED_TRACE(user);
		Fixture f;
		auto c = f.join("dave", user);
		const UID avatar = f.last_avatar_uid;
		// A raw pointer is enough for the identity checks below, as the store in f keeps its own
		// reference to the world.
		PerWorldState* world;
		{
			WorldStateLock lock(f.store().mutex);
			world = f.store().world_states["dave"].ptr();
		}
		// UIDs that exist nowhere are posted all the same.
		sendObjectEvent<ProtocolMsg::UserUsedObjectMessage>(*c, 4242);
		sendObjectEvent<ProtocolMsg::UserTouchedObjectMessage>(*c, 11);
		sendObjectEvent<ProtocolMsg::UserMovedNearToObjectMessage>(*c, 12);
		sendObjectEvent<ProtocolMsg::UserMovedAwayFromObjectMessage>(*c, 13);
		sendParcelEvent<ProtocolMsg::UserEnteredParcelMessage>(*c, 14, 7);
		sendParcelEvent<ProtocolMsg::UserExitedParcelMessage>(*c, 15, 8);
		EXPECT_TRUE(f.roundTrip(*c).empty()); // nothing is sent back

		expectObjectEvent<UserUsedObjectThreadMessage>(f, avatar, world, 4242);
		expectObjectEvent<UserTouchedObjectThreadMessage>(f, avatar, world, 11);
		expectObjectEvent<UserMovedNearToObjectThreadMessage>(f, avatar, world, 12);
		expectObjectEvent<UserMovedAwayFromObjectThreadMessage>(f, avatar, world, 13);
		{
			RefCountedPtr<ThreadMessage> m = nextEvent(f);
			auto* e = dynamic_cast<UserEnteredParcelThreadMessage*>(m.ptr());
			ASSERT_TRUE(e);
			EXPECT_EQ(e->avatar_uid, avatar);
			EXPECT_EQ(e->world.ptr(), world);
			EXPECT_EQ(e->object_uid, 14u);
			EXPECT_EQ(e->parcel_id, 7u);
			// The anonymous connection must post INVALID_USER_ID although it joined the same
			// world, while the named one posts Dave.
			EXPECT_EQ(e->user_id, user.empty() ? INVALID_USER_ID : Dave);
		}
		{
			RefCountedPtr<ThreadMessage> m = nextEvent(f);
			auto* e = dynamic_cast<UserExitedParcelThreadMessage*>(m.ptr());
			ASSERT_TRUE(e);
			EXPECT_EQ(e->avatar_uid, avatar);
			EXPECT_EQ(e->world.ptr(), world);
			EXPECT_EQ(e->object_uid, 15u);
			EXPECT_EQ(e->parcel_id, 8u);
		}
		// Six reports went out and six messages were taken, so a leftover would mean a report was
		// posted twice.
		EXPECT_TRUE(f.server.message_queue.empty());
		EXPECT_TRUE(f.console.waitForLine("WorkerThread: Received UserUsedObjectMessage msg.", TIMEOUT_S));
		EXPECT_TRUE(f.console.waitForLine("WorkerThread: object_uid: 4242", TIMEOUT_S));
		EXPECT_TRUE(f.console.waitForLine("WorkerThread: Received UserExitedParcelMessage msg.", TIMEOUT_S));
	}
}

TEST(WorkerThreadScriptEventsTest, ReportJustBeforeADisconnectKeepsItsWorld)
{
	Fixture f;
	auto c = f.join("erin", "dave");
	sendParcelEvent<ProtocolMsg::UserEnteredParcelMessage>(*c, INVALID_UID, 3);
	// The client goes at once, so the worker may end before the message is taken from the queue.
	// The message therefore needs its own reference to the world.
	c.reset();
	RefCountedPtr<ThreadMessage> m = nextEvent(f);
	auto* e = dynamic_cast<UserEnteredParcelThreadMessage*>(m.ptr());
	ASSERT_TRUE(e);
	{
		// The world goes from the store; the message still holds it.
		WorldStateLock lock(f.store().mutex);
		// This lookup has to come before the erase: afterwards operator[] would insert a new,
		// empty entry under the name.
		EXPECT_EQ(e->world.ptr(), f.store().world_states["erin"].ptr());
		f.store().world_states.erase("erin");
	}
	// Once the worker has gone, the message holds the last reference.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds((int)TIMEOUT_S);
	// The worker can hold a reference to the world while it runs, so the count below is settled
	// only when its thread has gone. The deadline keeps a stuck worker from hanging the test.
	while(f.server.client_worker_threads.threadCount() != 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	ASSERT_EQ(f.server.client_worker_threads.threadCount(), 0u);
	ASSERT_TRUE(e->world.nonNull());
	EXPECT_EQ(e->world->getRefCount(), 1);
}

TEST(WorkerThreadScriptEventsTest, EnteringAParcelDuringAnEventAddsTheAttendeeOnce)
{
	Fixture f;
	OrvEventRef event = new OrvEvent();
	{
		WorldStateLock lock(f.store().mutex);
		event->id = 1;
		event->parcel_id = 1;
		// The event began a minute ago and ends in an hour, so the present lies well inside it
		// however slowly the test runs.
		event->start_time = TimeStamp(TimeStamp::now().time - 60);
		event->end_time = TimeStamp(TimeStamp::now().time + 3600);
		f.store().events[event->id] = event;
	}
	auto c = f.join("", "wendy");
	auto anonymous = f.join("", Anonymous);
	// Wendy enters twice to show that a repeated report leaves one attendee.
	for(int i = 0; i < 2; ++i)
		sendParcelEvent<ProtocolMsg::UserEnteredParcelMessage>(*c, INVALID_UID, 1);
	sendParcelEvent<ProtocolMsg::UserEnteredParcelMessage>(*anonymous, INVALID_UID, 1);
	sendParcelEvent<ProtocolMsg::UserEnteredParcelMessage>(*c, ObInside, 1); // concerns an object: no attendee rule
	f.roundTrip(*c);
	f.roundTrip(*anonymous);
	// Attendees are added by the main loop, not by the workers, so the set is checked after this
	// pass.
	f.runMainLoopPass();
	WorldStateLock lock(f.store().mutex);
	// The whole set is compared, so an entry from the anonymous user or a second one from Wendy
	// would fail here.
	EXPECT_EQ(event->attendee_ids, (std::unordered_set<UserID>{Wendy}));
	EXPECT_TRUE(f.server.message_queue.empty());
}
