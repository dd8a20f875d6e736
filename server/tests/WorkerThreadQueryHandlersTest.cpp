// The queries, parcel and world-settings messages over the TLS test client.
#include "server/tests/ObjectHandlersFixture.h"

#include "networking/tests/NetworkingTestSupport.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace ObjectTest;

namespace
{

// Tests the query, parcel and world-settings messages by reading the raw stream of frames as well
// as single typed replies. Queries that may return no objects are closed off with a parcel query,
// whose reply marks the end of the answer. Malformed queries must end the connection, and the
// console names the reason. The two update tests run a table of users against a fresh Fixture and
// read the result from a saved and reloaded store.
bool contains(const std::vector<uint32_t>& ids, uint32_t id)
{
	return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Reads frames until ParcelList, returning the ObjectInitialSend UIDs in arrival order and whether
// AllObjectsSent came after them.
struct Answer
{
	std::vector<UID> objects;
	bool all_objects_sent = false;
	// IDs of all other frames, such as errors, in arrival order.
	std::vector<uint32_t> others;
};

// The parcel query serves as an end marker: a connection is answered in order, so whatever arrives
// before ParcelList belongs to earlier messages. No older ParcelList may still be unread, or the
// reading would stop there. The loop has a limit so that a stream without the marker fails instead
// of running on.
Answer readUntilParcelList(ProtocolTestClient& c)
{
	Answer a;
	c.send(ProtocolMsg::QueryParcels{});
	SocketInterface& s = c.getSocket();
	BufferInStream m;
	for(int i = 0; i < 100000; ++i)
	{
		const uint32_t id = Protocol::readMessage(s, m);
		if(id == Protocol::ParcelList) return a;
		if(id == Protocol::ObjectInitialSend)
		{
			ProtocolMsg::ObjectInitialSend o;
			o.read(m, c.protocolVersion());
			EXPECT_FALSE(a.all_objects_sent);
			a.objects.push_back(o.object->uid);
		}
		else if(id == Protocol::AllObjectsSent)
			a.all_objects_sent = true;
		else
			a.others.push_back(id);
	}
	ADD_FAILURE() << "no ParcelList";
	return a;
}

// Reads and discards frames until a read throws, so replies still on their way do not hide the
// close. Any quelm::Exception counts as closed.
bool closesConnection(ProtocolTestClient& c)
{
	BufferInStream m;
	try
	{
		for(int i = 0; i < 100000; ++i)
			Protocol::readMessage(c.getSocket(), m);
		return false;
	}
	catch(quelm::Exception&)
	{
		return true;
	}
}

} // namespace

TEST(WorkerThreadQueryHandlersTest, QueryObjectsByCell)
{
	Fixture f;
	auto c = f.join("", Anonymous);

	ProtocolMsg::QueryObjects q;
	// The repeated cell must not repeat objects in the answer. ObOutside at x = 150 is still in
	// cell 0, so these cells are wider than the 128-unit chunks used for rebuild flags.
	q.cells = {Vec3i(0, 0, 0), Vec3i(0, 0, 0)}; // ObInside, ObDynamic, ObSummoned; ObOutside is at x = 150 too
	// The comma operator sends the query first and then passes the client on, so the end marker
	// follows the query.
	Answer a = readUntilParcelList((c->send(q), *c));
	EXPECT_EQ(a.objects, (std::vector<UID>{ObInside, ObOutside, ObDynamic, ObSummoned}));
	EXPECT_TRUE(
	    f.console.waitForLineStart("WorkerThread: QueryObjects: Sending back info on 4 object(s) (", TIMEOUT_S));

	q.cells = {Vec3i(-1, 0, 0)};
	a = readUntilParcelList((c->send(q), *c));
	EXPECT_TRUE(a.objects.empty());
	q.cells.clear();
	a = readUntilParcelList((c->send(q), *c));
	EXPECT_TRUE(a.objects.empty());
	EXPECT_TRUE(a.others.empty());

	// 100,001 cells end the connection.
	std::vector<uint8_t> frame(8 + 24 + 4, 0);
	const uint32_t header[2] = {Protocol::QueryObjects, (uint32_t)frame.size()};
	std::memcpy(frame.data(), header, 8);
	const uint32_t n = 100001;
	std::memcpy(frame.data() + 32, &n, 4);
	c->sendBytes(frame);
	EXPECT_TRUE(closesConnection(*c));
	EXPECT_TRUE(
	    f.console.waitForLine("WorkerThread: quelm::Exception: QueryObjects: too many cells: 100001", TIMEOUT_S));
}

TEST(WorkerThreadQueryHandlersTest, QueryObjectsInAABBNearestFirst)
{
	Fixture f;
	auto c = f.join("", Anonymous);
	ProtocolMsg::QueryObjectsInAABB q;
	q.camera_pos = Vec3d(70, 70, 10);
	q.min = Vec3f(0, 0, 0);
	q.max = Vec3f(200, 200, 200);
	Answer a = readUntilParcelList((c->send(q), *c));
	// Distances from the camera are 0, about 14, 28 and 82. The order differs from the order of
	// the cell query, which shows that this reply is sorted.
	EXPECT_EQ(a.objects, (std::vector<UID>{ObSummoned, ObDynamic, ObInside, ObOutside}));
	EXPECT_TRUE(f.console.waitForLine(
	    "WorkerThread: QueryObjectsInAABB, aabb: min=(0, 0, 0, 1.000), max=(200.0, 200.0, 200.0, 1.000), "
	    "cam_position: (70,70,10)",
	    TIMEOUT_S));
	EXPECT_TRUE(
	    f.console.waitForLineStart("WorkerThread: QueryObjectsInAABB: Sending back info on objects took ", TIMEOUT_S));

	// Min above max on one axis: nothing.
	q.min = Vec3f(0, 201, 0);
	a = readUntilParcelList((c->send(q), *c));
	EXPECT_TRUE(a.objects.empty());
	EXPECT_TRUE(a.others.empty());

	// A camera position that is not finite is an error, unlike the inverted box above. It comes
	// last because it costs the connection.
	q.camera_pos = Vec3d(0, std::numeric_limits<double>::infinity(), 0);
	c->send(q);
	EXPECT_TRUE(closesConnection(*c));
	EXPECT_TRUE(f.console.waitForLine("WorkerThread: quelm::Exception: Invalid cam_position", TIMEOUT_S));
}

TEST(WorkerThreadQueryHandlersTest, QueryParcelsGetAllObjectsMapTilesAndLODChunks)
{
	Fixture f;
	{
		WorldStateLock lock(f.store().mutex);
		auto shot = [](const std::string& url)
		{
			ScreenshotRef s = new Screenshot();
			s->url = url;
			return s;
		};
		// The second shot is used only when the first is null, as for (4, 5, 6). Tile (7, 8, 9)
		// has a first shot, so "second.jpg" must not appear for it. Tiles without shots and
		// unknown tiles still take a slot in the reply, which keeps the URLs aligned with the
		// tiles asked for.
		auto& tiles = f.store().map_tile_info.info;
		tiles[Vec3i(1, 2, 3)] = MapTileInfo{shot("first.jpg"), shot("second.jpg")};
		tiles[Vec3i(4, 5, 6)] = MapTileInfo{nullptr, shot("second.jpg")};
		tiles[Vec3i(7, 8, 9)] = MapTileInfo{shot(""), shot("second.jpg")};
		tiles[Vec3i(0, 0, 0)] = MapTileInfo{nullptr, nullptr};
	}
	auto c = f.join("", Anonymous);

	c->send(ProtocolMsg::QueryParcels{});
	// Takes this ParcelList off the stream, so that readUntilParcelList below stops at its own.
	const ProtocolMsg::ParcelList parcels = c->waitFor<ProtocolMsg::ParcelList>(TIMEOUT_S);
	ASSERT_EQ(parcels.parcels.size(), 1u);
	EXPECT_EQ(parcels.parcels[0]->id, 1u);
	EXPECT_EQ(parcels.parcels[0]->description, "first");

	c->send(ProtocolMsg::GetAllObjects{});
	Answer a = readUntilParcelList(*c);
	EXPECT_EQ(a.objects, (std::vector<UID>{ObInside, ObOutside, ObDynamic, ObSummoned}));
	EXPECT_TRUE(a.all_objects_sent);

	ProtocolMsg::QueryMapTiles q;
	q.tiles = {Vec3i(1, 2, 3), Vec3i(4, 5, 6), Vec3i(7, 8, 9), Vec3i(0, 0, 0), Vec3i(-5, 99, 2)};
	c->send(q);
	const ProtocolMsg::MapTilesResult r = c->waitFor<ProtocolMsg::MapTilesResult>(TIMEOUT_S);
	EXPECT_EQ(r.tiles, q.tiles);
	EXPECT_EQ(r.urls, (std::vector<std::string>{"first.jpg", "second.jpg", "", "", ""}));

	// 3900 is read and answered with nothing.
	c->send(ProtocolMsg::QueryLODChunksMessage{});
	EXPECT_TRUE(f.roundTrip(*c).empty());
	EXPECT_TRUE(f.console.waitForLine("WorkerThread: QueryLODChunksMessage", TIMEOUT_S));
}

TEST(WorkerThreadQueryHandlersTest, ParcelFullUpdateByActor)
{
	struct Case
	{
		std::string user;
		bool read_only;
		std::string error;
	};
	const std::string owner_text = "You must be the owner of this parcel (or have write permissions) to modify it";
	// Wendy may change objects in the parcel but not the parcel itself, so she gets the same
	// refusal as Eve.
	for(const Case& c :
	    {Case{"owen", false, ""}, Case{"admin", false, ""}, Case{"wendy", false, owner_text},
	     Case{"eve", false, owner_text}, Case{Anonymous, false, "You must be logged in to modify a parcel."},
	     Case{"owen", true, "Server is in read-only mode, you can't modify a parcel right now."}})
	{
		SCOPED_TRACE(c.user);
		Fixture f;
		{
			WorldStateLock lock(f.store().mutex);
			f.store().read_only_mode = c.read_only;
		}
		auto sender = f.join("", c.user);
		auto observer = f.join("", "eve");

		ProtocolMsg::ParcelFullUpdate m;
		{
			WorldStateLock lock(f.store().mutex);
			// A deep enough copy to edit: the changes below go to the message, not to the live
			// parcel.
			m.parcel = new Parcel(*f.store().world_states[""]->parcels[1]);
		}
		m.parcel->description = "changed";
		m.parcel->verts[1] = Vec2d(5000, 0); // geometry is not the client's to change
		sender->send(m);
		if(!c.error.empty())
		{
			EXPECT_EQ(sender->waitFor<ProtocolMsg::ErrorMessage>(TIMEOUT_S).text, c.error);
		}
		EXPECT_FALSE(contains(f.roundTrip(*sender), Protocol::ErrorMessage));
		f.runMainLoopPass();
		// Holds for accepted updates too: a parcel change is stored but not pushed to other
		// clients.
		EXPECT_FALSE(containsChangeOrError(f.framesQueuedSoFar(*observer)));

		RefCountedPtr<WorldStateStore> reread = f.saveAndReload();
		WorldStateLock lock(reread->mutex);
		const ParcelRef p = reread->world_states[""]->parcels[1];
		EXPECT_EQ(p->description, c.error.empty() ? "changed" : "first");
		EXPECT_EQ(p->verts[1].x, 100);
	}
}

TEST(WorkerThreadQueryHandlersTest, WorldSettingsReachOnlyThatWorld)
{
	struct Case
	{
		std::string user;
		std::string world;
		bool read_only;
		bool accepted;
	};
	// Read-only mode does not stop world settings, as the administrator's row for erin shows. Dave
	// may set them only in his own world.
	for(const Case& c :
	    {Case{"admin", "", false, true}, Case{"admin", "erin", true, true}, Case{"dave", "dave", false, true},
	     Case{"dave", "erin", false, false}, Case{"dave", "", false, false}, Case{Anonymous, "dave", false, false}})
	{
		SCOPED_TRACE(c.user + " in '" + c.world + "'");
		Fixture f;
		{
			WorldStateLock lock(f.store().mutex);
			f.store().read_only_mode = c.read_only;
		}
		auto sender = f.join(c.world, c.user);
		auto same_world = f.join(c.world, "eve");
		auto other_world = f.join(c.world == "dave" ? "" : "dave", "eve");

		ProtocolMsg::WorldSettingsUpdate m;
		m.settings.value_c = 12.5f;
		sender->send(m);
		if(!c.accepted)
		{
			EXPECT_EQ(sender->waitFor<ProtocolMsg::ErrorMessage>(TIMEOUT_S).text,
			          "You do not have permissions to set the world settings");
			EXPECT_TRUE(f.console.waitForLine("WorkerThread: Client does not have pemissions to set world settings.",
			                                  TIMEOUT_S));
		}
		const std::vector<uint32_t> at_sender = f.framesQueuedSoFar(*sender);
		EXPECT_EQ(contains(at_sender, Protocol::WorldSettingsUpdate), c.accepted);
		EXPECT_EQ(contains(f.framesQueuedSoFar(*same_world), Protocol::WorldSettingsUpdate), c.accepted);
		EXPECT_FALSE(contains(f.framesQueuedSoFar(*other_world), Protocol::WorldSettingsUpdate));

		RefCountedPtr<WorldStateStore> reread = f.saveAndReload();
		WorldStateLock lock(reread->mutex);
		// A world with nothing saved is not in the file.
		const auto it = reread->world_states.find(c.world);
		// Uses find because indexing would add an empty entry. A world missing from the file
		// counts as 0, which passes only for a refused update.
		const bool loaded = it != reread->world_states.end() && it->second.nonNull();
		EXPECT_EQ(loaded ? it->second->world_settings.value_c : 0.0f, c.accepted ? 12.5f : 0.0f);
	}
}
