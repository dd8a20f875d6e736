// The world the client worker's fuzz target serves, shared with the seed generator so that the
// seeds name the avatar UID the worker gives, a user who can log in, another avatar and existing
// parcels. A fresh store per input keeps the target deterministic.
#pragma once

#include "world/Avatar.h"
#include "world/LODChunk.h"
#include "world/OrvEthTransaction.h"
#include "world/Parcel.h"
#include "world/PerWorldState.h"
#include "world/Screenshot.h"
#include "world/User.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <string>

namespace client_worker_fuzz
{

// The first byte of an input: which optional parts of the world it gets; the rest is what the
// client sends.
inline constexpr uint8_t ControlLogInByCookie = 0x1; // the upgrade request carries alice's session cookie
inline constexpr uint8_t ControlAdminMessage = 0x2;  // the store has an administrator message

inline const std::string UserName = "alice";
inline const std::string UserPassword = "alice's password";
inline const std::string UserEmail = "alice@example.test";
inline const std::string SessionKey = "fuzz-session-key";
inline const std::string PasswordPepper = "fuzz pepper";
inline const std::string ScreenshotBotPassword = "screenshot bot password";
inline const std::string EthBotPassword = "eth bot password";
inline constexpr UID OtherAvatarUID = 1001;
inline constexpr ParcelID ParcelOfAlice = 10;

// Under the store's mutex: users alice (id 0, with a password and a web session) and bob (id 1),
// two avatars, two parcels and a level-of-detail chunk in the root world, and an alive avatar
// under the UID the connection will be given, which its clean-up must mark dead.
inline void fillStore(WorldStateStore& store, uint8_t control)
{
	if(!isPasswordHashPepperSet()) setPasswordHashPepper(PasswordPepper);
	for(UserID id : {UserID(0), UserID(1)})
	{
		UserRef user = new User();
		user->id = id;
		user->name = id == 0 ? UserName : "bob";
		user->email_address = id == 0 ? UserEmail : "bob@example.test";
		if(id == 0) user->setNewPasswordAndSalt(UserPassword);
		store.user_id_to_users[id] = user;
		store.name_to_users[user->name] = user;
	}
	WebSessionRef session = new WebSession();
	session->id = WebSession::hashKey(SessionKey);
	session->user_id = 0;
	store.user_web_sessions[session->id] = session;

	RefCountedPtr<PerWorldState>& root = store.world_states[""];
	if(root.isNull()) root = new PerWorldState();
	for(UID uid : {OtherAvatarUID, OtherAvatarUID + 1, (UID)store.next_avatar_uid})
	{
		AvatarRef a = new Avatar();
		a->uid = uid;
		a->name = "avatar " + std::to_string(uid);
		a->state = Avatar::State_Alive;
		root->avatars[uid] = a;
	}
	for(ParcelID id : {ParcelOfAlice, ParcelID(ParcelOfAlice + 1)})
	{
		ParcelRef p = new Parcel();
		p->id = id;
		p->owner_id = id == ParcelOfAlice ? 0 : 1;
		p->owner_name = id == ParcelOfAlice ? UserName : "bob";
		p->verts[0] = Vec2d(0, 0), p->verts[1] = Vec2d(10, 0), p->verts[2] = Vec2d(10, 10), p->verts[3] = Vec2d(0, 10);
		p->zbounds = Vec2d(-1, 20);
		p->computeAABB();
		root->parcels[id] = p;
	}
	LODChunkRef chunk = new LODChunk();
	chunk->coords = Vec3i(0, 0, 0);
	chunk->mesh_url = "chunk.bmesh";
	root->lod_chunks[chunk->coords] = chunk;
	if(control & ControlAdminMessage) store.server_admin_message = "maintenance at noon";

	// Work for the bots: a parcel screenshot, then a map tile; two transactions to mint.
	store.credentials["screenshot_bot_password"] = ScreenshotBotPassword;
	store.credentials["eth_bot_password"] = EthBotPassword;
	ScreenshotRef shot = new Screenshot();
	shot->id = 1;
	store.screenshots[shot->id] = shot;
	ScreenshotRef tile = new Screenshot();
	tile->id = 2;
	tile->is_map_tile = true;
	tile->tile_x = 1;
	store.map_tile_info.info[Vec3i(1, 0, 0)].cur_tile_screenshot = tile;
	for(uint64_t id : {1, 2})
	{
		OrvEthTransactionRef txn = new OrvEthTransaction();
		txn->id = id;
		txn->state = OrvEthTransaction::State_New;
		txn->parcel_id = ParcelOfAlice;
		store.eth_transactions[id] = txn;
	}
}

} // namespace client_worker_fuzz
