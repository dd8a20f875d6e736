/*
 * Builds a small saved world for handler tests and lets them talk to a running server as chosen
 * users. The constructor fills the store, writes it to disk and clears the change flag, so later
 * changes are the test's own. join then connects a client over TLS with the user's session cookie,
 * and the round-trip helpers use a query and its answer as a marker for what the server has sent.
 * Server workers share the store with the test, so access to it here goes through its mutex.
 */
#include "server/tests/ObjectHandlersFixture.h"

#include "foundation/Exception.h"
#include "networking/TLSSocket.h"
#include "networking/web/ParsedRequest.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

namespace ObjectTest
{

Fixture::Fixture()
{
	NetTest::initNetworking();
	dir = NetTest::makeTempDir();
	server.script_env = std::make_unique<ServerLuaEnvironment>();
	server.script_env->server = &server;
	WorldStateStore& s = store();
	s.resource_manager = new ResourceManager(dir + "/res");
	// The database has to exist before the records marked dirty below can be saved by
	// serialiseToDisk.
	s.createNewDatabase(dir + "/server_state.bin");

	WorldStateLock lock(s.mutex);
	const std::vector<std::pair<UserID, std::string>> users = {
	    {Admin, "admin"}, {Carol, "carol"}, {Owen, "owen"},          {Wendy, "wendy"},
	    {Dave, "dave"},   {Erin, "erin"},   {Bot, "lightmapperbot"}, {Eve, "eve"}};
	for(const auto& [id, name] : users)
	{
		UserRef user = new User();
		user->id = id;
		user->name = name;
		s.user_id_to_users[id] = user;
		s.name_to_users[name] = user;
		s.addUserAsDBDirty(user);

		// The store keeps only the hash of the key as the session's id; the key itself goes into
		// session_keys, from which join sends it as the cookie.
		const std::string key = WebSession::generateRandomKey();
		WebSessionRef session = new WebSession();
		session->id = WebSession::hashKey(key);
		session->user_id = id;
		s.user_web_sessions[session->id] = session;
		session_keys[name] = key;
	}

	RefCountedPtr<PerWorldState> root = s.world_states[""];
	ParcelRef parcel = new Parcel();
	parcel->id = 1;
	parcel->owner_id = Owen;
	parcel->writer_ids.push_back(Wendy);
	parcel->verts[0] = Vec2d(0, 0);
	parcel->verts[1] = Vec2d(100, 0);
	parcel->verts[2] = Vec2d(100, 100);
	parcel->verts[3] = Vec2d(0, 100);
	parcel->zbounds = Vec2d(0, 50);
	parcel->description = "first";
	// Derived from the corners and zbounds, so it must come after both are set.
	parcel->computeAABB();
	root->parcels[parcel->id] = parcel;
	root->addParcelAsDBDirty(parcel);

	for(const std::string world : {"dave", "erin"})
		s.world_states[world] = new PerWorldState();

	// The world must already be in world_states, since its entry is dereferenced here.
	auto add = [&](const std::string& world, UID uid, const Vec3d& pos, uint32_t flags)
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->pos = pos;
		ob->flags = flags;
		ob->creator_id = Carol;
		ob->creator_name = "carol";
		ob->created_time = TimeStamp(1000);
		ob->model_url = "model.bmesh";
		ob->script = "--lua original";
		ob->content = "original content";
		ob->state = WorldObject::State_Alive;
		// Needs the position set above, as it works out values that depend on it.
		setAABBOSAndDerivedValues(*ob, Vec3f(0, 0, 0), Vec3f(0, 0, 0));
		s.world_states[world]->objects[uid] = ob;
		s.world_states[world]->addWorldObjectAsDBDirty(ob);
	};
	add("", ObInside, Vec3d(50, 50, 10), WorldObject::COLLIDABLE_FLAG);
	add("", ObOutside, Vec3d(150, 50, 10), WorldObject::COLLIDABLE_FLAG);
	add("", ObDynamic, Vec3d(60, 60, 10), WorldObject::DYNAMIC_FLAG);
	add("", ObSummoned, Vec3d(70, 70, 10), WorldObject::SUMMONED_FLAG);
	add("dave", ObInDavesWorld, Vec3d(10, 10, 10), WorldObject::COLLIDABLE_FLAG);
	// Leaves the fixed UIDs, 100 to 200, well below the counter.
	s.next_object_uid = 1000;
	s.serialiseToDisk();
	s.changed = 0;
}

// Threads are stopped in the body because the members they may still use are destroyed right after
// it.
Fixture::~Fixture()
{
	server.stopServerThreads();
}

std::unique_ptr<ProtocolTestClient> Fixture::join(const std::string& world, const std::string& user_name)
{
	web::ParsedRequest request;
	// Without a name no cookie is sent. A name that is not among the fixture's users makes at()
	// throw.
	if(!user_name.empty())
		request.cookies.push_back(web::FormField{"site-b", web::UntrustedString(session_keys.at(user_name))});
	NetTest::SocketPair pair = NetTest::makeLoopbackPair();
	// This runs on the same thread as the client's connect below, so it must return without
	// waiting for the client's half of the handshake.
	server.launchClientConnection(tls_server.accept(pair.server), &request);
	auto client = std::make_unique<ProtocolTestClient>(
	    NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost"),
	    Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);
	Protocol::writeString(client->getSocket(), world);
	client->getSocket().flush();
	// The server's reply to the world name starts with the avatar's UID, so this must be read
	// before any framed message.
	last_avatar_uid = Protocol::readUInt64(client->getSocket());
	// Consumes the frames of the join, so they don't appear in the test's first result.
	roundTrip(*client);
	return client;
}

std::vector<uint32_t> Fixture::roundTrip(ProtocolTestClient& client)
{
	// Ids left from an earlier wait would otherwise be counted as part of this trip.
	client.skipped_ids.clear();
	client.send(ProtocolMsg::QueryParcels{});
	client.waitForMessage(Protocol::ParcelList, TIMEOUT_S);
	std::vector<uint32_t> ids;
	ids.swap(client.skipped_ids);
	return ids;
}

std::vector<uint32_t> Fixture::framesQueuedSoFar(ProtocolTestClient& client)
{
	std::vector<uint32_t> ids = roundTrip(client);
	const std::vector<uint32_t> more = roundTrip(client);
	ids.insert(ids.end(), more.begin(), more.end());
	return ids;
}

// Afterwards the live store holds a new Database that is not opened here, so call this once the
// test has finished saving through it.
RefCountedPtr<WorldStateStore> Fixture::saveAndReload()
{
	{
		// The file stays locked while its Database is open: close it after the save.
		WorldStateLock lock(store().mutex);
		store().serialiseToDisk();
		store().database = std::make_unique<Database>();
	}
	RefCountedPtr<WorldStateStore> reread = new WorldStateStore();
	reread->resource_manager = new ResourceManager(dir + "/res");
	try
	{
		reread->readFromDisk(dir + "/server_state.bin");
	}
	catch(quelm::Exception& e)
	{
		// A failed read marks the test as failed but still returns the store, which may be only
		// partly filled.
		ADD_FAILURE() << "reading the saved state: " << e.what();
	}
	return reread;
}

// Gives nullptr for an unknown UID. The lock ends on return and the pointer owns nothing, so it is
// valid only while the object stays in the store.
WorldObject* Fixture::object(UID uid, const std::string& world)
{
	WorldStateLock lock(store().mutex);
	const auto& objects = store().world_states[world]->objects;
	const auto it = objects.find(uid);
	return it == objects.end() ? nullptr : it->second.ptr();
}

bool isChangeOrError(uint32_t id)
{
	return (id >= 3000 && id <= 3030) || id == Protocol::ErrorMessage;
}

bool containsChangeOrError(const std::vector<uint32_t>& ids)
{
	for(uint32_t id : ids)
		if(isChangeOrError(id)) return true;
	return false;
}

} // namespace ObjectTest
