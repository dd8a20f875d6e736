// What the client worker sends at set-up, byte for byte: every frame is compared with one laid out
// here field by field from the store's records, independently of the record writers the worker
// calls, for protocol versions that change the forms.
#include "server/WorkerThread.h"

#include "foundation/BufferInStream.h"
#include "foundation/Clock.h"
#include "foundation/SocketBufferOutStream.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/support/ProtocolTestBytes.h"
#include "server/tests/support/WorkerTestFixture.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace WorkerTest;

namespace
{

// Puts the 8-byte header before a body: the id, then a length that counts the header as well. A
// body of 8 bytes, such as a single float64, gives a length of 16.
std::vector<uint8_t> frame(uint32_t id, const TestBytes& body)
{
	TestBytes f;
	f.u32(id).u32((uint32_t)(body.size() + 8)).append(body);
	return f.data;
}

// The material form, version 8, its buffer_size counting the whole record.
TestBytes materialBytes(const WorldMaterial& m)
{
	TestBytes b;
	// The zero holds the place of buffer_size at offset 4, straight after the version. The size is
	// known only when the last string has been written, so the patch at the end must stay the
	// final step.
	b.u32(8).u32(0);
	b.f32(m.colour_rgb.r).f32(m.colour_rgb.g).f32(m.colour_rgb.b).str(m.colour_texture_url);
	b.f32(m.emission_rgb.r).f32(m.emission_rgb.g).f32(m.emission_rgb.b).str(m.emission_texture_url);
	// The order of this list is the order on the wire, and each number is followed directly by its
	// own texture URL, even when that URL is empty.
	for(const ScalarVal* v : {&m.roughness, &m.metallic_fraction, &m.opacity})
		b.f32(v->val).str(v->texture_url);
	for(float e : m.tex_matrix.e)
		b.f32(e);
	b.f32(m.emission_lum_flux_or_lum).u32(m.flags).str(m.normal_map_url);
	b.patchU32(4, (uint32_t)b.size());
	return b;
}

// The avatar settings form: model URL, materials, the 16 matrix floats in memory order.
TestBytes settingsBytes(const AvatarSettings& s)
{
	TestBytes b;
	// The material count comes before the records, so an avatar without materials still writes a
	// zero here.
	b.str(s.model_url).u32((uint32_t)s.materials.size());
	for(const auto& m : s.materials)
		b.append(materialBytes(*m));
	// The copy below takes 64 bytes as 16 floats, so padding or another element type in the matrix
	// must stop the build rather than change the expected bytes.
	static_assert(sizeof(Matrix4f) == 64);
	float entries[16];
	std::memcpy(entries, &s.pre_ob_to_world_matrix, 64);
	for(float e : entries)
		b.f32(e);
	return b;
}

// Takes no version, because the same avatar bytes are expected for every protocol version in the
// test's table.
std::vector<uint8_t> avatarFrame(const Avatar& a)
{
	TestBytes b;
	b.u64(a.uid).str(a.name).f64(a.pos.x).f64(a.pos.y).f64(a.pos.z);
	b.f32(a.rotation.x).f32(a.rotation.y).f32(a.rotation.z).append(settingsBytes(a.avatar_settings));
	return frame(1005, b);
}

// A count followed by the ids, four bytes each: {11, 12} becomes 2, 11, 12 and takes 12 bytes,
// while an empty list is just a zero count.
TestBytes idList(const std::vector<uint32_t>& ids)
{
	TestBytes b;
	b.u32((uint32_t)ids.size());
	for(uint32_t id : ids)
		b.u32(id);
	return b;
}

// Like idList, a count and then the entries, but each string has its own length on the wire.
TestBytes nameList(const std::vector<std::string>& names)
{
	TestBytes b;
	b.u32((uint32_t)names.size());
	for(const std::string& n : names)
		b.str(n);
	return b;
}

// The parcel network form: flags from version 32, the spawn point from 33; no stored-only fields.
std::vector<uint8_t> parcelFrame(const Parcel& p, uint32_t version)
{
	TestBytes b;
	b.u32(p.id).u32(p.owner_id).timeStamp(p.created_time.time).str(p.description);
	b.append(idList(p.admin_ids)).append(idList(p.writer_ids)).append(idList(p.child_parcel_ids));
	b.u32(p.all_writeable ? 1 : 0);
	// No count goes before the corners, unlike the id lists around them.
	for(const Vec2d& v : p.verts)
		b.f64(v.x).f64(v.y);
	b.f64(p.zbounds.x).f64(p.zbounds.y).append(idList(p.parcel_auction_ids));
	// Both optional fields sit in the middle of the record, before the names. A writer that sent
	// one to an older client would shift everything after it: version 31 gets neither, 32 gets the
	// flags alone, 39 and 40 get both.
	if(version >= 32) b.u32(p.flags);
	if(version >= 33) b.f64(p.spawn_point.x).f64(p.spawn_point.y).f64(p.spawn_point.z);
	b.str(p.owner_name).append(nameList(p.admin_names)).append(nameList(p.writer_names));
	return frame(3100, b);
}

// The world settings form, version 3.
std::vector<uint8_t> worldSettingsFrame(const WorldSettings& s)
{
	TestBytes b;
	// The zero is the size field, patched at the end. The section count beside it serves both
	// loops over the sections.
	b.u32(3).u32(0).u32((uint32_t)s.section_specs.size());
	for(const SectionSpec& spec : s.section_specs)
		b.i32(spec.x).i32(spec.y).str(spec.url_a).str(spec.url_b);
	// The two URL sets are written in full without a count, so empty entries still take their
	// place as empty strings.
	for(const std::string& u : s.url_set_a)
		b.str(u);
	for(const std::string& u : s.url_set_b)
		b.str(u);
	b.f32(s.value_a).f32(s.value_b).u32(s.flags).f32(s.value_c);
	// The third URL of each section is not written with the other two but after all the values, in
	// the same section order and with no count of its own.
	for(const SectionSpec& spec : s.section_specs)
		b.str(spec.url_c);
	b.patchU32(4, (uint32_t)b.size());
	return frame(3700, b);
}

// The level-of-detail chunk form, version 1.
std::vector<uint8_t> chunkFrame(const LODChunk& c)
{
	TestBytes b;
	b.u32(1).u32(0).i32(c.coords.x).i32(c.coords.y).i32(c.coords.z).str(c.mesh_url).str(c.combined_array_texture_url);
	// The material info is raw bytes behind an explicit length, so a zero byte inside it does not
	// end it.
	b.u32((uint32_t)c.compressed_mat_info.size()).raw(c.compressed_mat_info.data(), c.compressed_mat_info.size());
	b.u32(c.needs_rebuild ? 1 : 0);
	b.patchU32(4, (uint32_t)b.size());
	return frame(3901, b);
}

// Only the colour depends on base, which is enough to tell the materials apart if their order is
// mixed up: 0.25 gives 0.25, 0.375 and 0.5. The metallic fraction gets no texture URL, so the
// empty case is covered too.
RefCountedPtr<WorldMaterial> distinctMaterial(float base)
{
	RefCountedPtr<WorldMaterial> m = new WorldMaterial();
	m->colour_rgb = Colour3f(base, base + 0.125f, base + 0.25f);
	m->colour_texture_url = "colour.png";
	m->emission_rgb = Colour3f(0.5f, 0, 1);
	m->emission_texture_url = "emission.jpg";
	m->normal_map_url = "normal.png";
	m->roughness = ScalarVal(0.75f);
	m->roughness.texture_url = "rough.jpg";
	m->metallic_fraction = ScalarVal(0.125f);
	m->opacity = ScalarVal(0.5f);
	m->opacity.texture_url = "alpha.png";
	m->tex_matrix = Matrix2f(2, 0.5f, -0.5f, 3);
	m->emission_lum_flux_or_lum = 1500;
	m->flags = WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG | WorldMaterial::DOUBLE_SIDED_FLAG;
	return m;
}

// Sixteen consecutive values, so a transposed or shifted matrix cannot compare equal. A first
// value of 1 gives 1 to 16, and -8 gives -8 to 7.
Matrix4f countingMatrix(float first)
{
	return Matrix4f(Vec4f(first, first + 1, first + 2, first + 3), Vec4f(first + 4, first + 5, first + 6, first + 7),
	                Vec4f(first + 8, first + 9, first + 10, first + 11),
	                Vec4f(first + 12, first + 13, first + 14, first + 15));
}

// A value in every field the network forms carry, and in some they leave out (screenshot ids, the
// NFT fields, chunk database keys), so that a writer sending too much shows.
void fillRecords(Fixture& f)
{
	WorldStateStore& store = *f.server.world_state;
	WorldStateLock lock(store.mutex);
	// The avatars, parcels, chunk and user changed here are looked up and dereferenced directly,
	// so the fixture must already hold them. The function adds no records of its own.
	PerWorldState& root = *store.world_states[""];

	Avatar& a = *root.avatars[1001];
	a.pos = Vec3d(1.5, -2, 1e6);
	a.rotation = Vec3f(0.25f, 0.5f, -1);
	a.avatar_settings.model_url = "body.glb";
	a.avatar_settings.materials = {distinctMaterial(0.25f), distinctMaterial(0.5f)};
	a.avatar_settings.pre_ob_to_world_matrix = countingMatrix(1);
	Avatar& b = *root.avatars[1002];
	b.pos = Vec3d(-7, 8.25, 0);
	b.rotation = Vec3f(0, 0, 0.125f);
	// This avatar gets no model URL or materials here, in contrast to the full one before it, and
	// its identity matrix differs from the counting one.
	b.avatar_settings.pre_ob_to_world_matrix = Matrix4f::identity();

	Parcel& p = *root.parcels[10];
	// Zero is used as an ordinary user id here, with the owner name alice, so it must not be
	// dropped as if it meant no owner.
	p.owner_id = 0;
	p.created_time = TimeStamp(1700000000);
	p.description = "by the lake";
	p.admin_ids = {1};
	p.writer_ids = {0, 1};
	p.child_parcel_ids = {11, 12};
	p.all_writeable = true;
	p.verts[0] = Vec2d(0, 0), p.verts[1] = Vec2d(10, 0), p.verts[2] = Vec2d(10, 20.5), p.verts[3] = Vec2d(0, 20.5);
	p.zbounds = Vec2d(-1, 50);
	p.parcel_auction_ids = {7, 8};
	p.flags = 0x81;
	p.spawn_point = Vec3d(5, 6, 7);
	p.screenshot_ids = {99};
	p.nft_status = 2;
	p.minting_transaction_id = 3;
	p.owner_name = "alice";
	p.admin_names = {"bob"};
	p.writer_names = {"alice", "bob"};
	for(ParcelID id : {ParcelID(11), ParcelID(12)})
	{
		Parcel& q = *root.parcels[id];
		q.owner_id = 1;
		q.description = "parcel " + std::to_string(id);
		// The corners differ between the two parcels: for parcel 11 they are (0, 0), (11, -0.5),
		// (22, -1) and (33, -1.5).
		for(int i = 0; i < 4; ++i)
			q.verts[i] = Vec2d(i * id, -i * 0.5);
		q.zbounds = Vec2d(0, id);
		q.owner_name = "bob";
	}

	WorldSettings& s = root.world_settings;
	s.section_specs = {SectionSpec{3, -4, "a.glb", "b.glb", "c.glb"}, SectionSpec{-1, 2, "", "d.glb", "e.glb"}};
	// One entry is set in each URL set, at different positions, so an entry sent in the wrong
	// place or from the wrong set shows up.
	s.url_set_a[1] = "sky.jpg";
	s.url_set_b[3] = "ground.jpg";
	s.value_a = 100;
	s.value_b = -2.5f;
	s.value_c = 0.5f;
	s.flags = 9;

	LODChunk& c = *root.lod_chunks[Vec3i(0, 0, 0)];
	c.mesh_url = "chunk_0_0.bmesh";
	c.combined_array_texture_url = "chunk_0_0.ktx2";
	// The 0 and 255 check that the info is carried as plain bytes and is not cut short at a zero.
	c.compressed_mat_info = {1, 2, 3, 0, 255};
	c.needs_rebuild = false;
	c.database_key = 77;

	User& bob = *store.user_id_to_users[1];
	bob.avatar_settings.model_url = "bob.glb";
	bob.avatar_settings.materials = {distinctMaterial(0.75f)};
	// Starts at a different number from the avatar's matrix, so the log-in frame cannot pass with
	// the avatar's settings in it.
	bob.avatar_settings.pre_ob_to_world_matrix = countingMatrix(-8);
}

// The buffer includes the 8-byte header, so the result can be compared directly with what frame
// returns.
std::vector<uint8_t> frameBytes(const BufferInStream& m)
{
	return std::vector<uint8_t>(m.buf.data(), m.buf.data() + m.buf.size());
}

} // namespace

TEST(WorkerThreadSetUpBytesTest, EveryFrameMatchesTheRecordsInTheVersionsForm)
{
	struct Case
	{
		uint32_t version;
		bool admin_message_and_log_in;
	};
	// 40 sends chunks, 39 none; 32 drops the parcels' spawn point and 31 their flags too.
	for(const Case& c : {Case{40, true}, Case{40, false}, Case{39, true}, Case{32, false}, Case{31, false}})
	{
		SCOPED_TRACE("version " + std::to_string(c.version));
		Fixture f;
		// The records have to be filled before the expected frames are built and before the client
		// connects, as both read the same store.
		fillRecords(f);
		web::ParsedRequest request;
		if(c.admin_message_and_log_in)
		{
			const std::string key = WebSession::generateRandomKey();
			WorldStateLock lock(f.server.world_state->mutex);
			f.server.world_state->server_admin_message = "maintenance at noon";
			WebSessionRef session = new WebSession();
			// The store knows the session by the hash of the key, while the cookie carries the key
			// itself. Filing it under the plain key would leave the client logged out.
			session->id = WebSession::hashKey(key);
			session->user_id = 1;
			f.server.world_state->user_web_sessions[session->id] = session;
			request.cookies.push_back(web::FormField{"site-b", web::UntrustedString(key)});
		}

		// The expected frames, in order, from the records; the time sync is checked apart.
		std::vector<std::vector<uint8_t>> expected;
		{
			WorldStateStore& store = *f.server.world_state;
			WorldStateLock lock(store.mutex);
			const PerWorldState& root = *store.world_states[""];
			if(c.admin_message_and_log_in)
			{
				// The log-in frame goes ahead of everything else, even the time sync. The user's
				// flags follow the avatar settings rather than the name.
				const User& bob = *store.user_id_to_users[1];
				TestBytes b;
				b.u32(bob.id).str(bob.name).append(settingsBytes(bob.avatar_settings)).u32(bob.flags);
				expected.push_back(frame(8003, b));
			}
			// An empty vector marks the place of the time sync. It cannot be confused with a real
			// frame, which has at least its 8 header bytes.
			expected.push_back({}); // the time sync
			if(c.admin_message_and_log_in) expected.push_back(frame(7010, TestBytes().str(store.server_admin_message)));
			expected.push_back(worldSettingsFrame(root.world_settings));
			// The expected order is the container's own iteration order. The list is built before
			// the client connects, so it covers just the avatars already in the world.
			for(const auto& [uid, avatar] : root.avatars)
				expected.push_back(avatarFrame(*avatar));
			for(const auto& [id, parcel] : root.parcels)
				expected.push_back(parcelFrame(*parcel, c.version));
			if(c.version >= 40)
				for(const auto& [coords, chunk] : root.lod_chunks)
					expected.push_back(chunkFrame(*chunk));
		}

		// Taken before the connection is made, so it is a true lower bound for the clock value the
		// server sends.
		const double time_before = Clock::secondsSinceInit();
		auto client = f.connectClient(c.version, Protocol::ConnectionTypeWorldUpdates,
		                              c.admin_message_and_log_in ? &request : nullptr);
		// The world name must be sent first; the avatar UID then arrives on its own, ahead of the
		// framed messages, and has to be read before the loop.
		sendWorldName(client->getSocket(), "");
		EXPECT_NE(readAvatarUID(client->getSocket()), INVALID_UID);
		BufferInStream m;
		for(size_t i = 0; i < expected.size(); ++i)
		{
			SCOPED_TRACE("frame " + std::to_string(i));
			const uint32_t id = Protocol::readMessage(client->getSocket(), m);
			if(expected[i].empty())
			{
				// 9000: 16 bytes, a float64 of the server's clock between the connection and now.
				ASSERT_EQ(id, 9000u);
				// The size is asserted, not just expected, because the copy below reads bytes 8 to
				// 15 of the buffer.
				ASSERT_EQ(m.buf.size(), 16u);
				double t;
				std::memcpy(&t, m.buf.data() + 8, 8);
				EXPECT_GE(t, time_before);
				EXPECT_LE(t, Clock::secondsSinceInit());
				continue;
			}
			// Compared as hex so that a failure shows the bytes, and with EXPECT so that later
			// frames are still checked after a mismatch.
			EXPECT_EQ(toHex(frameBytes(m)), toHex(expected[i]));
		}

		// Nothing else was sent: a frame queued now is the next thing to arrive.
		RefCountedPtr<WorkerThread> worker;
		ASSERT_TRUE(waitUntil([&] { return (worker = f.onlyWorker()).nonNull(); }));
		const std::vector<uint8_t> marker = frame(7002, TestBytes().str("marker"));
		// The bytes are already a complete frame with its header; what arrives must be the same
		// bytes unchanged.
		worker->enqueueDataToSend(marker.data(), marker.size());
		ASSERT_EQ(Protocol::readMessage(client->getSocket(), m), 7002u);
		EXPECT_EQ(toHex(frameBytes(m)), toHex(marker));
	}
}
